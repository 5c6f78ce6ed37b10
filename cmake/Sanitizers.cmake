if(MDFEED_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(MDFEED_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns that TSan does not model fences; the ring's full fence stays (it orders
  # stores for readers in other processes, which TSan does not see anyway).
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-tsan> $<$<COMPILE_LANG_AND_ID:C,GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
elseif(NOT MDFEED_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MDFEED_SANITIZE must be empty, address or thread")
endif()
