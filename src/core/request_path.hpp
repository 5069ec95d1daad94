#pragma once
// Whether the calling thread does work someone is waiting on: an HTTP
// request or an agent's message. Such work must fail in seconds when the
// database hangs (the database pool bounds its waits and statements);
// background work (sweeps, builds, backups, restores) runs as long as it takes.
//
// Threading: per thread; a scope sets it for the calling thread until it ends.
namespace core {

bool on_request_path();

class RequestPathScope {
  public:
    explicit RequestPathScope(bool on = true);
    ~RequestPathScope();
    RequestPathScope(const RequestPathScope&) = delete;
    RequestPathScope& operator=(const RequestPathScope&) = delete;

  private:
    bool was_;
};

}  // namespace core
