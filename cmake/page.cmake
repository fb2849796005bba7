# Turns the page into a C++ source that holds it three times: as written, and
# compressed with Brotli and with gzip at the strongest settings, so that the
# program answers `/` without compressing anything per request. The ETag is
# the page's SHA-256, so it changes exactly when the page does.
# Usage: cmake -DIN=index.html -DOUT=index_html.cpp -DWORK=dir -DBROTLI=brotli -DGZIP=gzip -P page.cmake
file(MAKE_DIRECTORY "${WORK}")
set(BR "${WORK}/index.html.br")
set(GZ "${WORK}/index.html.gz")
execute_process(COMMAND "${BROTLI}" --quality=11 --force --output=${BR} "${IN}" RESULT_VARIABLE br_status)
if(NOT br_status EQUAL 0)
  message(FATAL_ERROR "brotli could not compress ${IN}")
endif()
# -n leaves out the name and time, so the same page gives the same bytes.
execute_process(COMMAND "${GZIP}" -9 -n -c "${IN}" OUTPUT_FILE "${GZ}" RESULT_VARIABLE gz_status)
if(NOT gz_status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${IN}")
endif()

function(page_bytes file symbol out_var)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${out_var} "static const unsigned char ${symbol}_[] = {\n${bytes}0x00};\nstd::string_view ${symbol}() { return {reinterpret_cast<const char*>(${symbol}_), ${size}}; }\n" PARENT_SCOPE)
endfunction()

page_bytes("${IN}" indexHTML plain)
page_bytes("${BR}" indexHTMLBrotli brotli)
page_bytes("${GZ}" indexHTMLGzip gzip)
file(SHA256 "${IN}" digest)
string(SUBSTRING "${digest}" 0 32 etag)
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <string_view>\n"
  "${plain}" "${brotli}" "${gzip}"
  "std::string_view indexHTMLETag() { return \"\\\"${etag}\\\"\"; }\n")
