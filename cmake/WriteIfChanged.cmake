# write_if_changed(<output> <content>): writes <content> to <output> only when it
# differs from what the file holds, so that regenerating an unchanged source
# rebuilds nothing.
function(write_if_changed output content)
  if(EXISTS ${output})
    file(READ ${output} previous)
    if(previous STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${output} "${content}")
endfunction()
