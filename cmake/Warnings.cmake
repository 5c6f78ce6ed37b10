# Strict warnings for the project's own targets: mdfeed_project_warnings(target)
function(mdfeed_project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
