# Warnings are errors for every target of ours; third-party headers are included as SYSTEM.
# GCC 12's -Wrestrict and -Wstringop-overflow misfire on inlined std::string and memcpy code at
# -O2/-O3 (GCC bugs 105651, 106199), so optimised GCC builds leave those two checks out.
function(vantrelo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers -Werror
                                           $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict;-Wno-stringop-overflow>)
endfunction()
