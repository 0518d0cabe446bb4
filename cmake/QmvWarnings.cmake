# Warnings for our own targets only; third-party code is built without them.
function(qmv_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
        -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wformat=2
        -Wimplicit-fallthrough)
    if(QMV_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
