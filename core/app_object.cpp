/*
 * Defines the global object pointer, initially null, and the constructor that creates both HTTP
 * servers.
 */
#include "core/app_object.h"

TYorb_scada_obj* Varevazad = nullptr;

TYorb_scada_obj::TYorb_scada_obj()
    : IdHTTPServer1(std::make_unique<THttpServer>()), IdHTTPServer_main(std::make_unique<THttpServer>()) {}
