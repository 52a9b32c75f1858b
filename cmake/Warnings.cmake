# Warnings are errors for every target of ours; third-party headers are included as SYSTEM.
# GCC 12's -Wrestrict, -Wstringop-overflow and -Wstringop-overread misfire on inlined std::string,
# std::vector and memcpy code at -O2/-O3 (GCC bugs 105651, 106199), so optimised GCC builds leave
# those checks out.
function(vantrelo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers -Werror
                                           $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict;-Wno-stringop-overflow;-Wno-stringop-overread>)
endfunction()
