# One static library per subsystem, built from every source in its folder.
# Subsystems link only downward: interface -> engine -> capture -> foundation.
#
# The sources compile once, into the object library <name>_objects: the
# subsystem's static library (linked by the tests, tools and the converter)
# archives those objects, and the kit's installed library (cmake/Package.cmake)
# is made of the objects of every subsystem. Internal headers are included
# from the repository root, which only the subsystem's own compilation sees;
# consumers of a subsystem see include/ alone. Code is compiled with hidden
# visibility: the public headers mark what a shared kit exports.

function(lumetra_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name}_objects OBJECT ${sources})
    target_include_directories(${name}_objects PRIVATE ${PROJECT_SOURCE_DIR}
                               PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
    target_link_libraries(${name}_objects PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set_target_properties(${name}_objects PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                          VISIBILITY_INLINES_HIDDEN ON)
    # Linked directly, the object library's objects go into the archive; its
    # usage requirements pass on to the archive's consumers.
    add_library(${name} STATIC)
    target_link_libraries(${name} PUBLIC ${name}_objects)
    set_property(GLOBAL APPEND PROPERTY LUMETRA_SUBSYSTEM_OBJECTS ${name}_objects)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
