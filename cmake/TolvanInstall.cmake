# Install rules: the libraries, every header under include/tolvan/ by its repository path, the
# CMake package (find_package(Tolvan CONFIG), target Tolvan::tolvan) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TOLVAN_LIBRARIES tolvan_platform tolvan_classlib tolvan_foundation tolvan_schema
                     tolvan_schema_expr tolvan_storage tolvan_components tolvan_sql)
set(TOLVAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvan)

install(TARGETS tolvan ${TOLVAN_LIBRARIES} tolvan_release390 EXPORT TolvanTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A header includes others of any layer below it, so every layer's headers go, with the message
# catalogue the exception headers expand.
install(DIRECTORY platform classlib foundation schema storage components sql release390
        DESTINATION ${TOLVAN_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.def")
install(FILES Tolvan.h DESTINATION ${TOLVAN_INSTALL_INCLUDEDIR})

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
