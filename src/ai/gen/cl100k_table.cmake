# The cl100k_base vocabulary is taken from the npm package `tiktoken` at build time and
# embedded as a compact table (see cl100k_blob.mjs beside this file), so the program needs
# no file and no network to count tokens. Included at file scope by every build that links
# the tokenizer; sets TARNOWICK_CL100K_ASM to the assembler stub that pulls the table in and
# defines the target tarnowick_cl100k_table that makes it.
get_filename_component(TARNOWICK_CL100K_ROOT ${CMAKE_CURRENT_LIST_DIR}/../../.. ABSOLUTE)
set(TARNOWICK_TIKTOKEN_DIR ${TARNOWICK_CL100K_ROOT}/node_modules/tiktoken)
set(TARNOWICK_CL100K_JSON ${TARNOWICK_TIKTOKEN_DIR}/encoders/cl100k_base.json)
if(NOT EXISTS ${TARNOWICK_CL100K_JSON})
  message(FATAL_ERROR
    "The cl100k_base vocabulary is missing (${TARNOWICK_CL100K_JSON}). "
    "Run 'npm ci' in ${TARNOWICK_CL100K_ROOT} first (scripts/deps does).")
endif()
find_program(TARNOWICK_NODE node REQUIRED)

enable_language(ASM)
set(TARNOWICK_CL100K_BIN ${CMAKE_BINARY_DIR}/generated/ai/cl100k_table.bin)
set(TARNOWICK_CL100K_ASM ${CMAKE_BINARY_DIR}/generated/ai/cl100k_table.S)
add_custom_command(
  OUTPUT ${TARNOWICK_CL100K_BIN} ${TARNOWICK_CL100K_ASM}
  COMMAND ${TARNOWICK_NODE} ${CMAKE_CURRENT_LIST_DIR}/cl100k_blob.mjs
          ${TARNOWICK_TIKTOKEN_DIR} ${TARNOWICK_CL100K_BIN} ${TARNOWICK_CL100K_ASM}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/cl100k_blob.mjs ${TARNOWICK_CL100K_JSON}
  COMMENT "Embedding the cl100k_base vocabulary from npm tiktoken"
  VERBATIM)
add_custom_target(tarnowick_cl100k_table DEPENDS ${TARNOWICK_CL100K_BIN} ${TARNOWICK_CL100K_ASM})
# .incbin is invisible to the compiler's dependency scan, so name the table explicitly.
set_source_files_properties(${TARNOWICK_CL100K_ASM} PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${TARNOWICK_CL100K_BIN})
