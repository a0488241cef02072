# The fuzz targets, one fuzz_<name>.cpp and one corpus/<name>/ each. Shared by the fuzz
# build and by the product build, which runs each briefly as a test.
set(VELMORA_FUZZ_TARGETS json tokens path_guard docx pdf multipart pdf_rewrite docx_rewrite pdf_pages)
