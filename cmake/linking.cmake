# Linking. The test programs link the static libraries whole, and with the debug info inside
# the objects each of them came to about 330 MB, most of it the same debug info copied again.
# With split debug info that stays in one .dwo file beside each object (the debugger reads it
# from there), and lld links in a fraction of the time of the default linker.
option(ZB_SPLIT_DWARF "Keep the debug info in .dwo files beside the objects" ON)
if(ZB_SPLIT_DWARF)
  add_compile_options(-gsplit-dwarf)
endif()

find_program(ZB_LLD ld.lld)
if(ZB_LLD)
  add_link_options(-fuse-ld=lld)
  # The compiler writes name tables for a debugger's index into every object; lld turns them
  # into one .gdb_index instead of copying them, which were four fifths of a test program.
  if(ZB_SPLIT_DWARF)
    add_link_options(-Wl,--gdb-index)
  endif()
endif()
