#pragma once
// Lists whose elements read one by one: an element that does not read is
// left out and recorded, so that one bad element costs only itself.
//
// The leniency holds only while a DropLog is open on the calling thread
// (a report read); without one these lists read strictly, as every other.
#include <cstddef>
#include <string>
#include <vector>

#include "core/json/read.hpp"

namespace wire {

// One element left out: where it was ("scan_results[2]",
// "scan_results[0].findings[1]"), the name it gave itself (a target, a
// path, a check; empty when none) and why it did not read.
struct DroppedElement {
    std::string element;
    std::string name;
    std::string error;
    bool operator==(const DroppedElement&) const = default;
};

namespace detail {

// Open for the length of one read on one thread; collects what the
// lenient lists leave out.
class DropLog {
  public:
    explicit DropLog(std::vector<DroppedElement>& out);
    ~DropLog();
    DropLog(const DropLog&) = delete;
    DropLog& operator=(const DropLog&) = delete;

    static DropLog* current();
    // The path of the element being read ("" at the top).
    const std::string& path() const { return path_; }
    void add(DroppedElement e) { out_.push_back(std::move(e)); }

    // Names the element being read while it lives.
    class Scope {
      public:
        Scope(DropLog& log, std::string element);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        DropLog& log_;
        std::size_t size_;
    };

  private:
    std::vector<DroppedElement>& out_;
    std::string path_;
    DropLog* outer_;
};

// The text member `key` of an element that did not read, if it has one.
std::string element_name(const json::Input& item, const char* key);

// A list member read element by element while a DropLog is open: `member`
// names the list, `name_key` the member that names an element. Null reads
// as an empty list when `null_as_empty` (as NullAsEmptyVec).
template <class T>
struct EachOrDrop {
    const char* member;
    const char* name_key;
    bool null_as_empty = false;

    void read(const json::Input& in, std::vector<T>& out) const {
        if (null_as_empty && in.is_null()) {
            out.clear();
            return;
        }
        DropLog* log = DropLog::current();
        if (!log) {
            in.read(out);
            return;
        }
        const std::string list = (log->path().empty() ? "" : log->path() + ".") + member;
        json::read_each_or_skip<T>(
            in, out,
            [&](std::size_t i, const json::Input& item, const std::string& error) {
                log->add(
                    {list + "[" + std::to_string(i) + "]", element_name(item, name_key), error});
            },
            [&](std::size_t i, const json::Input& item, T& t) {
                DropLog::Scope scope(*log, list + "[" + std::to_string(i) + "]");
                item.read(t);
            });
    }
};

}  // namespace detail
}  // namespace wire
