# The cl100k_base vocabulary is taken from the npm package `tiktoken` at build time and
# embedded as a compact table (see src/ai/gen/cl100k_blob.mjs), so the program needs no
# file and no network to count tokens.
set(TARNOWICK_TIKTOKEN_DIR ${CMAKE_SOURCE_DIR}/node_modules/tiktoken)
set(TARNOWICK_CL100K_JSON ${TARNOWICK_TIKTOKEN_DIR}/encoders/cl100k_base.json)
if(NOT EXISTS ${TARNOWICK_CL100K_JSON})
  message(FATAL_ERROR
    "The cl100k_base vocabulary is missing (${TARNOWICK_CL100K_JSON}). "
    "Run 'npm ci' in ${CMAKE_SOURCE_DIR} first (scripts/deps does).")
endif()
find_program(TARNOWICK_NODE node REQUIRED)

enable_language(ASM)
set(TARNOWICK_CL100K_BIN ${CMAKE_BINARY_DIR}/generated/ai/cl100k_table.bin)
set(TARNOWICK_CL100K_ASM ${CMAKE_BINARY_DIR}/generated/ai/cl100k_table.S)
add_custom_command(
  OUTPUT ${TARNOWICK_CL100K_BIN} ${TARNOWICK_CL100K_ASM}
  COMMAND ${TARNOWICK_NODE} ${CMAKE_SOURCE_DIR}/src/ai/gen/cl100k_blob.mjs
          ${TARNOWICK_TIKTOKEN_DIR} ${TARNOWICK_CL100K_BIN} ${TARNOWICK_CL100K_ASM}
  DEPENDS ${CMAKE_SOURCE_DIR}/src/ai/gen/cl100k_blob.mjs ${TARNOWICK_CL100K_JSON}
  COMMENT "Embedding the cl100k_base vocabulary from npm tiktoken"
  VERBATIM)
add_custom_target(tarnowick_cl100k_table DEPENDS ${TARNOWICK_CL100K_BIN} ${TARNOWICK_CL100K_ASM})
# .incbin is invisible to the compiler's dependency scan, so name the table explicitly.
set_source_files_properties(${TARNOWICK_CL100K_ASM} PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${TARNOWICK_CL100K_BIN})
target_sources(tarnowick_core PRIVATE ${TARNOWICK_CL100K_ASM})
add_dependencies(tarnowick_core tarnowick_cl100k_table)
