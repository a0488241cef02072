#pragma once
// One router per area; the frame mounts them in this order.
#include "http/app.h"
#include "http/router.h"

namespace velmora::api {

http::Router make_matters_router();        // /api/cases
http::Router make_documents_router();      // /api/cases/{matter_id}/documents
http::Router make_encode_router();         // /api/cases/{matter_id}
http::Router make_entities_router();       // /api/cases/{matter_id}/entities
http::Router make_consolidation_router();  // /api/cases/{matter_id}/consolidation
http::Router make_pdf_tools_router();      // /api/tools/pdf
http::Router make_admin_router();          // /api/admin
http::Router make_batch_router();          // /api/cases/{matter_id}/batch
http::Router make_config_router();         // /api/config
http::Router make_originals_router();      // /api/cases/{matter_id}: encoded originals, decoded files, leak check
http::Router make_profiles_router();       // /api/cases/{matter_id}: minors, profile previews, reference lists

// The encode router is assembled from its areas, each in its own file.
void add_detection_routes(http::Router& router);  // /detect, /detect-stream
void add_encode_routes(http::Router& router);     // /encode, /verify, /decode
void add_export_routes(http::Router& router);     // derived exports, redacted PDF
void add_ambiguity_routes(http::Router& router);  // ambiguity decisions

// The admin router's measure of what each detection sensitivity finds (sensitivity.cpp).
void add_sensitivity_routes(http::Router& router);  // /sensitivity

// The matters router's summary route, kept in its own file.
void add_summary_routes(http::Router& router);  // /{matter_id}/summary

// The documents router's OCR routes (ocr_review.cpp) and page routes (pages.cpp).
void add_ocr_routes(http::Router& router);   // reprocess, OCR manifest, page image, page text, page review, finalise
void add_page_routes(http::Router& router);  // the document's pages, the words with their boxes on a PDF page

/// POST /api/export/docx and /api/export/pdf, registered by the frame after the routers.
void add_text_export_routes(http::App& app);

/// GET /api/vocabulary: the categories as the screens show them, and the token grammar.
void add_vocabulary_routes(http::App& app);

}  // namespace velmora::api
