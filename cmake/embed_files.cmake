# Writes a C++ source that holds every file below a folder as a byte array, so the files
# travel inside the executable. Run with:
#   -DDIR=<folder> -DOUT=<file.cpp> -DPREFIX=<name prefix> -DHEADER=<header to include>
#   -DNS=<namespace> -DFUNC=<function giving std::span<const EmbeddedFile>>
# Each file is named PREFIX followed by its path below DIR ("locales/en.json").
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "// Generated at build time from ${PREFIX}*; do not edit.\n")
string(APPEND body "#include \"${HEADER}\"\n\n")
string(APPEND body "namespace ${NS} {\n\nnamespace {\n\n")
set(table "")
set(n 0)
foreach(name ${files})
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char file${n}[] = {\n${bytes}0};\n\n")
  string(APPEND table "    {\"${PREFIX}${name}\", {reinterpret_cast<const char*>(file${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "const EmbeddedFile files[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> ${FUNC}() { return files; }\n\n")
string(APPEND body "}  // namespace ${NS}\n")
# Rewrite only on change, so an unchanged file set does not rebuild the library.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE ${OUT} "${body}")
