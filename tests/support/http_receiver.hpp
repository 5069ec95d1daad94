#pragma once
// A one-thread HTTP/1.1 receiver on 127.0.0.1 for webhook tests: records
// every request and answers each with the configured status.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class Receiver {
  public:
    explicit Receiver(int status = 200);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/hook") const;
    std::vector<ReceivedRequest> requests() const;
    void set_status(int status) { status_ = status; }

  private:
    void serve();

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> status_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

}  // namespace testsupport
