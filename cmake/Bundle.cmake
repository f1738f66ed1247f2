# Helpers that place targets inside an app bundle. Every search path is
# relative to the file itself ($ORIGIN), so that a bundle keeps working when
# it is started through a symlink or copied elsewhere whole.

# A stand-in platform library: lives in the bundle's Frameworks folder and
# finds its own dependencies beside itself.
function(bundle_platform_library target)
    set_target_properties(${target} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${APP_FRAMEWORKS_DIR}
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "\$ORIGIN")
endfunction()

# An engine framework: a folder NAME.framework in FRAMEWORKS_DIR holding the
# code file NAME (no lib prefix, no suffix) and the Info.plist INFO_PLIST.
# The code finds the platform libraries in the Frameworks folder above it.
function(bundle_framework target)
    cmake_parse_arguments(ARG "" "NAME;FRAMEWORKS_DIR;INFO_PLIST" "" ${ARGN})
    set(dir ${ARG_FRAMEWORKS_DIR}/${ARG_NAME}.framework)
    set_target_properties(${target} PROPERTIES
        PREFIX "" SUFFIX "" OUTPUT_NAME ${ARG_NAME} NO_SONAME OFF
        LIBRARY_OUTPUT_DIRECTORY ${dir}
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "\$ORIGIN/..")
    target_link_options(${target} PRIVATE "LINKER:-soname,${ARG_NAME}")
    if(ARG_INFO_PLIST)
        configure_file(${ARG_INFO_PLIST} ${dir}/Info.plist COPYONLY)
    endif()
endfunction()
