# Install rules: the libraries, the public headers under include/tolvan/ by their repository path, the
# CMake package (find_package(Tolvan CONFIG), target Tolvan::tolvan) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TOLVAN_LIBRARIES tolvan_platform tolvan_classlib tolvan_foundation tolvan_schema
                     tolvan_schema_expr tolvan_storage tolvan_components tolvan_sql)
set(TOLVAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvan)

install(TARGETS tolvan ${TOLVAN_LIBRARIES} tolvan_release390 EXPORT TolvanTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public headers: Tolvan.h, and for a program that runs as release 3.90 the release choice
# (foundation/TolvanRelease.h) and InstallRelease390 (release390/TolvanRelease390.h). Only they
# and what they include are installed, each by its repository path; the engine's internal
# headers and the tests' hooks stay in the source tree.
include(cmake/TolvanHeaderClosure.cmake)
tolvan_header_closure(TOLVAN_PUBLIC_HEADERS Tolvan.h foundation/TolvanRelease.h
                      release390/TolvanRelease390.h)
foreach(header IN LISTS TOLVAN_PUBLIC_HEADERS)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${TOLVAN_INSTALL_INCLUDEDIR}/${dir})
endforeach()

install(EXPORT TolvanTargets NAMESPACE Tolvan:: DESTINATION ${TOLVAN_CMAKE_DIR})
configure_package_config_file(cmake/TolvanConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/TolvanConfig.cmake
                              INSTALL_DESTINATION ${TOLVAN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TolvanConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TolvanConfig.cmake ${PROJECT_BINARY_DIR}/TolvanConfigVersion.cmake
        DESTINATION ${TOLVAN_CMAKE_DIR})

# pkg-config: the libraries in link order, each after those that use it.
set(TOLVAN_PC_LIBS "")
foreach(lib IN LISTS TOLVAN_LIBRARIES)
  string(PREPEND TOLVAN_PC_LIBS "-l${lib} ")
endforeach()
# The prefix is found from the file's own place, so `cmake --install --prefix` needs no reconfigure.
file(RELATIVE_PATH TOLVAN_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" TOLVAN_PC_PREFIX "${TOLVAN_PC_PREFIX}")
configure_file(cmake/tolvan.pc.in ${PROJECT_BINARY_DIR}/tolvan.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolvan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
