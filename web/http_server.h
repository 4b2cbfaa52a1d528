// The HTTP server objects of the application object.
#pragma once
#include <functional>
#include <memory>
#include <string>

struct THttpServerImpl;

class THttpServer {
 public:
  THttpServer();
  ~THttpServer();
  int DefaultPort = 0;
  // Starts listening on DefaultPort (all local addresses); throws when the port cannot be
  // bound. Deactivating stops listening, closes connections and waits for their threads.
  void SetActive(bool active);
  bool Active() const;

 private:
  std::unique_ptr<THttpServerImpl> impl_;
};
