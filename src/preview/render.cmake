# Rendering: previews, thumbnails and the text watermark, in library se_preview.
target_sources(se_preview PRIVATE
  downscale.cc
  fitted_huffman.cc
  font.cc
  font_data.cc
  jpeg_writer.cc
  preview.cc
  preview_atomic_file.cc
  thumbnail.cc
  watermark.cc
)
target_link_libraries(se_preview PRIVATE Freetype::Freetype)

# The watermark font is assembled into the program (font_data.cc); a new
# font file must rebuild that object.
set(SE_WATERMARK_FONT ${PROJECT_SOURCE_DIR}/third_party/fonts/DejaVuSans.ttf)
set_source_files_properties(font_data.cc PROPERTIES
  COMPILE_DEFINITIONS "SYNC_ENGINE_FONT_FILE=\"${SE_WATERMARK_FONT}\""
  OBJECT_DEPENDS ${SE_WATERMARK_FONT})

se_add_test(NAME render_tests SOURCES
  downscale_test.cc
  font_test.cc
  jpeg_writer_test.cc
  preview_atomic_file_test.cc
  preview_test.cc
  watermark_test.cc
  LIBS se_preview_testing)
