// Stand-ins for the parts of the web servers that are not built yet.
#include "web/http_server.h"
#include "web/web_service.h"

struct THttpServerImpl {
  bool active = false;
};

THttpServer::THttpServer() : impl_(std::make_unique<THttpServerImpl>()) {}
THttpServer::~THttpServer() = default;
void THttpServer::SetActive(bool active) { impl_->active = active; }
bool THttpServer::Active() const { return impl_->active; }

void Prepare_SVG_Thread() {}
void Join_SVG_Thread() {}
void Prepare_permissions_Users() {}
