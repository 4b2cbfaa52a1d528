/*
 * Builds both HTTP servers with their handlers and body limits in place, then forwards their
 * requests to the classic and mimic handler functions. Neither server is activated here:
 * Start_WebServ and Start_WebServ_main later set the port and activate them.
 */
#include "app/app_object.h"

#include "web/classic_server.h"
#include "web/mimic_server.h"

// Null until Start_yorbcada creates the object, which must happen before Start_service because
// Start_WebServ dereferences this pointer.
TYorb_scada_obj* Varevazad = nullptr;

TYorb_scada_obj::TYorb_scada_obj()
    : IdHTTPServer1(std::make_unique<THttpServer>()), IdHTTPServer_main(std::make_unique<THttpServer>()) {
  // The handlers capture this, so the object must stay at its address for as long as a server can
  // call them.
  IdHTTPServer_main->OnCommandGet = [this](TIdContext& c, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    IdHTTPServer_mainCommandGet(c, rq, rs);
  };
  IdHTTPServer_main->OnActivated = Mimic_server_activated;
  IdHTTPServer_main->Limits.MaxBodyBytes = kMimicMaxBodyBytes;
  IdHTTPServer1->OnCommandGet = [this](TIdContext& c, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    IdHTTPServer1CommandGet(c, rq, rs);
  };
  IdHTTPServer1->OnCreatePostStream = [this](TIdContext& c, THttpRequestInfo& rq) {
    return IdHTTPServer1CreatePostStream(c, rq);
  };
  IdHTTPServer1->AllMethodsToHandler = true;
  IdHTTPServer1->Limits.MaxBodyBytes = kClassicMaxBodyBytes;
}

void TYorb_scada_obj::IdHTTPServer1CommandGet(TIdContext& AContext, THttpRequestInfo& ARequestInfo,
                                              THttpResponseInfo& AResponseInfo) {
  HTTPServer_CommandGet_classic(AContext, ARequestInfo, AResponseInfo);
}

bool TYorb_scada_obj::IdHTTPServer1CreatePostStream(TIdContext& AContext, THttpRequestInfo& ARequestInfo) {
  return HTTPServer_CreatePostStream_classic(AContext, ARequestInfo);
}

void TYorb_scada_obj::IdHTTPServer_mainCommandGet(TIdContext& AContext, THttpRequestInfo& ARequestInfo,
                                                  THttpResponseInfo& AResponseInfo) {
  HTTPServer_CommandGet_svg(AContext, ARequestInfo, AResponseInfo);
}
