# The kit as a library other programs link, and what `cmake --install` puts
# under the prefix P:
#   P/include/lumetra/                 the public headers
#   P/<libdir>/liblumetra.a            the kit (liblumetra.so.<version> with
#                                      BUILD_SHARED_LIBS=ON)
#   P/<libdir>/cmake/Lumetra/          the CMake package (Lumetra::Lumetra)
#   P/<libdir>/pkgconfig/lumetra.pc    the pkg-config module
#   P/<libdir>/lumetra/Ostrel          the converter, with its profiles in
#   P/<libdir>/lumetra/Lumetra/SensorProfiles/
#   P/bin/Ostrel                       a link to the converter
# <libdir> is lib (lib/<multiarch> for the prefix /usr on Debian).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# One library made of the objects of every subsystem: a program links the
# flat and the object interface from it alone. Static, it carries libtiff,
# Highway and the threads library as link dependencies; shared, it links
# them itself and exports only what the public headers mark.
get_property(subsystem_objects GLOBAL PROPERTY LUMETRA_SUBSYSTEM_OBJECTS)
list(TRANSFORM subsystem_objects REPLACE "(.+)" "$<TARGET_OBJECTS:\\1>")
add_library(lumetra ${subsystem_objects})
add_library(Lumetra::Lumetra ALIAS lumetra)
target_include_directories(lumetra PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(lumetra PRIVATE TIFF::TIFF hwy::hwy Threads::Threads)
set_target_properties(lumetra PROPERTIES EXPORT_NAME Lumetra VERSION ${PROJECT_VERSION}
                      SOVERSION ${PROJECT_VERSION_MAJOR} LINKER_LANGUAGE CXX)
if(BUILD_SHARED_LIBS)
  # The C++ standard library's templates that the kit instantiates keep
  # default visibility; the version script leaves them out of the exports.
  set(version_script ${PROJECT_SOURCE_DIR}/cmake/lumetra.map)
  target_link_options(lumetra PRIVATE -Wl,--version-script=${version_script})
  set_property(TARGET lumetra APPEND PROPERTY LINK_DEPENDS ${version_script})
  # Every symbol resolved at link time; sanitizer runtimes come with the
  # executable instead.
  if(NOT LUMETRA_SANITIZE AND NOT LUMETRA_TSAN AND NOT LUMETRA_FUZZ)
    target_link_options(lumetra PRIVATE -Wl,--no-undefined)
  endif()
endif()

set(LUMETRA_INSTALL_CONVERTERDIR ${CMAKE_INSTALL_LIBDIR}/lumetra)
set(LUMETRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Lumetra)
set(LUMETRA_INSTALL_PROFILEDIR ${LUMETRA_INSTALL_CONVERTERDIR}/Lumetra/SensorProfiles)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/lumetra DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(TARGETS lumetra EXPORT LumetraTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT LumetraTargets NAMESPACE Lumetra:: DESTINATION ${LUMETRA_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/LumetraConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/LumetraConfig.cmake
                              INSTALL_DESTINATION ${LUMETRA_INSTALL_CMAKEDIR}
                              PATH_VARS LUMETRA_INSTALL_PROFILEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LumetraConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/LumetraConfig.cmake ${PROJECT_BINARY_DIR}/LumetraConfigVersion.cmake
        DESTINATION ${LUMETRA_INSTALL_CMAKEDIR})

# The module's prefix is the one given at install time (cmake --install
# --prefix P): its line is put in front of the body made here when the
# module is installed.
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumetra.pc.in ${PROJECT_BINARY_DIR}/lumetra.pc.body @ONLY)
set(pc_destination ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(NOT IS_ABSOLUTE ${pc_destination})
  set(pc_destination "\${CMAKE_INSTALL_PREFIX}/${pc_destination}")
endif()
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/lumetra.pc.body\" body)
  file(WRITE \"${PROJECT_BINARY_DIR}/pkgconfig/lumetra.pc\" \"prefix=\${CMAKE_INSTALL_PREFIX}\\n\${body}\")
  file(INSTALL DESTINATION \"${pc_destination}\" TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/lumetra.pc\")
")

# The converter looks for Lumetra/SensorProfiles beside its resolved
# executable: it and its profiles go to one folder, and bin/ holds a link.
if(TARGET Ostrel)
  install(TARGETS Ostrel RUNTIME DESTINATION ${LUMETRA_INSTALL_CONVERTERDIR})
  get_property(profile_files GLOBAL PROPERTY LUMETRA_SENSOR_PROFILE_FILES)
  install(FILES ${profile_files} DESTINATION ${LUMETRA_INSTALL_PROFILEDIR})
  # The link is made in the build tree and installed as a link.
  file(RELATIVE_PATH converter_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_FULL_LIBDIR}/lumetra/Ostrel)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/bin-link)
  file(CREATE_LINK ${converter_from_bin} ${PROJECT_BINARY_DIR}/bin-link/Ostrel SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/bin-link/Ostrel DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
