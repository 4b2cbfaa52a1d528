#include "app/app_object.h"

#include "web/mimic_server.h"

TYorb_scada_obj* Varevazad = nullptr;

TYorb_scada_obj::TYorb_scada_obj()
    : IdHTTPServer1(std::make_unique<THttpServer>()), IdHTTPServer_main(std::make_unique<THttpServer>()) {
  IdHTTPServer_main->OnCommandGet = [this](TIdContext& c, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    IdHTTPServer_mainCommandGet(c, rq, rs);
  };
  IdHTTPServer_main->OnActivated = Mimic_server_activated;
  IdHTTPServer_main->Limits.MaxBodyBytes = kMimicMaxBodyBytes;
}

void TYorb_scada_obj::IdHTTPServer_mainCommandGet(TIdContext& AContext, THttpRequestInfo& ARequestInfo,
                                                  THttpResponseInfo& AResponseInfo) {
  HTTPServer_CommandGet_svg(AContext, ARequestInfo, AResponseInfo);
}
