// The application object: owner of the two HTTP servers and the five database driver links.
#pragma once
#include <memory>
#include <string>

#include "web/http_server.h"

// A database driver link: the client library its connections use.
struct TFDPhysDriverLink {
  std::string DriverID;
  std::string VendorLib;
};

class TYorb_scada_obj {
 public:
  TYorb_scada_obj();
  // OnCommandGet of the mimic HTTP server: hands every request to the mimic server's handler.
  void IdHTTPServer_mainCommandGet(TIdContext& AContext, THttpRequestInfo& ARequestInfo,
                                   THttpResponseInfo& AResponseInfo);
  // OnCommandGet and OnCreatePostStream of the classic HTTP server.
  void IdHTTPServer1CommandGet(TIdContext& AContext, THttpRequestInfo& ARequestInfo, THttpResponseInfo& AResponseInfo);
  bool IdHTTPServer1CreatePostStream(TIdContext& AContext, THttpRequestInfo& ARequestInfo);
  std::unique_ptr<THttpServer> IdHTTPServer1;      // classic HTTP server
  std::unique_ptr<THttpServer> IdHTTPServer_main;  // mimic HTTP server
  TFDPhysDriverLink FDPhysMySQLDriverLink1{"MySQL", ""};
  TFDPhysDriverLink FDPhysFBDriverLink1{"FB", ""};
  TFDPhysDriverLink FDPhysPgDriverLink1{"PG", ""};
  TFDPhysDriverLink FDPhysMSSQLDriverLink1{"MSSQL", ""};
  TFDPhysDriverLink FDPhysSQLiteDriverLink1{"SQLite", ""};
};

// The single application object; made by Start_yorbcada, lives until the process ends.
extern TYorb_scada_obj* Varevazad;
