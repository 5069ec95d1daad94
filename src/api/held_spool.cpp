/*
 * Keeps a numbered file per held item in one folder and reads the folder back at the next start.
 * write() takes the next number, writes the encoded entry under a temporary name and renames it;
 * the number it returns is what remove() later needs. load() sorts what it finds by number and
 * moves `next_` past it, so it has to run before the first write(): numbering starts at 1, and a
 * rename would replace an older file of the same number. The counter and flags have no lock here,
 * so calls must not overlap.
 */
#include "api/held_spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"

namespace vesko_nats {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "korvane_ostrel::vesko_nats";
// The line break is part of the format mark: decode() starts looking for the end of the header
// right behind these 15 bytes.
constexpr std::string_view kMagic = "korvane-held 1\n";
constexpr std::string_view kSuffix = ".held";
// Tells a file still being written from a whole one; load() deletes files with this ending and
// decodes those ending in `kSuffix`.
constexpr std::string_view kPartial = ".partial";

// Loops because ::write may take fewer bytes than asked: of 10 bytes, a first call may take 6 and
// the next gets the remaining 4 from offset 6. A call interrupted by a signal is repeated. On
// false, errno still holds the reason, which the caller reports.
bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The number a spool file's name carries; none for other names.
std::optional<std::uint64_t> number_of(const std::string& name, std::string_view suffix) {
    // A name that is only the suffix has no number. "42.held" gives 42, while "x42.held" and
    // "42.held.bak" give none, so load() passes over foreign files. The limit of 19 digits keeps
    // std::stoull from throwing: 9999999999999999999 still fits in 64 bits, 20 digits may not.
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    const auto digits = name.substr(0, name.size() - suffix.size());
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(digits);
}

}  // namespace

HeldSpool::HeldSpool(fs::path dir) : dir_(std::move(dir)) {}

fs::path HeldSpool::file(std::uint64_t number) const {
    // Zero-padded, so that name order is the order held.
    std::string digits = std::to_string(number);
    // Number 42 becomes 17 zeros and "42", 19 digits in all. The inner min keeps the subtraction
    // from wrapping below zero for a 20-digit number.
    digits.insert(0, 19 - std::min<std::size_t>(19, digits.size()), '0');
    return dir_ / (digits + std::string(kSuffix));
}

bool HeldSpool::ensure_dir() {
    if (dir_ready_) return true;
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // A folder that already exists is no error here, so its mode is set too. `dir_ready_` is set
    // only after both steps succeed; after a failure the next write tries again.
    if (ec) return false;
    // Reports carry what an agent found on its host: nobody else reads them.
    if (::chmod(dir_.c_str(), 0700) != 0) return false;
    dir_ready_ = true;
    return true;
}

// The header is dumped without indentation, and JSON escapes line breaks inside strings, so it
// stays on one line whatever the subject holds. The data follows raw and may contain line breaks
// or zero bytes. The deadline is stored as milliseconds since the epoch, cutting finer parts.
std::string HeldSpool::encode(const SpoolEntry& e) {
    nlohmann::json head = {
        {"kind", e.record ? "record" : "message"},
        {"subject", e.subject},
        {"reply", e.reply ? nlohmann::json(*e.reply) : nlohmann::json(nullptr)},
        {"deadline_ms", e.deadline
                            ? nlohmann::json(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 e.deadline->time_since_epoch())
                                                 .count())
                            : nlohmann::json(nullptr)},
        {"bytes", e.data.size()},
    };
    std::string out(kMagic);
    // With `replace`, invalid UTF-8 in a subject or reply becomes a replacement character; the
    // default handler would throw and the item would not be spooled.
    out += head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    out += e.data;
    return out;
}

SpoolEntry HeldSpool::decode(const std::string& bytes) {
    if (!bytes.starts_with(kMagic)) throw core::Error("not a held spool file");
    const auto eol = bytes.find('\n', kMagic.size());
    if (eol == std::string::npos) throw core::Error("held spool file has no header line");
    // Parsing with exceptions off gives a discarded value for bad JSON, which is not an object and
    // so fails the check below.
    const auto head =
        nlohmann::json::parse(bytes.substr(kMagic.size(), eol - kMagic.size()), nullptr, false);
    if (!head.is_object()) throw core::Error("held spool file header is not JSON");
    SpoolEntry e;
    try {
        const auto& kind = head.at("kind").get_ref<const std::string&>();
        if (kind != "record" && kind != "message")
            throw core::Error("held spool file of unknown kind " + kind);
        e.record = kind == "record";
        e.subject = head.at("subject").get<std::string>();
        if (!head.at("reply").is_null()) e.reply = head.at("reply").get<std::string>();
        if (!head.at("deadline_ms").is_null())
            e.deadline = std::chrono::system_clock::time_point(
                std::chrono::milliseconds(head.at("deadline_ms").get<std::int64_t>()));
        const auto size = head.at("bytes").get<std::size_t>();
        // Compares the bytes behind the header with the count it states, so a shortened or
        // lengthened file is refused. In a file of 100 bytes with `eol` at 95, 100 - 95 - 1 = 4
        // data bytes must be stated.
        if (bytes.size() - eol - 1 != size)
            throw core::Error("held spool file is " + std::to_string(bytes.size() - eol - 1) +
                              " bytes long where its header says " + std::to_string(size));
    } catch (const nlohmann::json::exception& ex) {
        // A missing key or a wrong type surfaces here as core::Error, so callers meet one error
        // type for a bad header.
        throw core::Error(std::string("held spool file header: ") + ex.what());
    }
    e.data = bytes.substr(eol + 1);
    return e;
}

std::uint64_t HeldSpool::write(const SpoolEntry& e) {
    if (!enabled()) return 0;
    // The number is used up even if the write fails, leaving a gap; only the order of numbers
    // matters. Counting starts at 1, which leaves 0 free to mean "no file" for write() and
    // remove().
    const auto number = next_++;
    const auto path = file(number);
    auto partial = path;
    // Same folder, other extension: the rename below stays within one file system and replaces the
    // name in one step.
    partial.replace_extension(kPartial);
    std::string error;
    if (!ensure_dir()) {
        error = "cannot make the folder: " + std::string(std::strerror(errno));
    } else {
        // O_TRUNC clears what an earlier attempt left under this name, and O_NOFOLLOW makes the
        // open fail if the name is a symbolic link.
        const int fd =
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = std::strerror(errno);
        } else {
            const bool whole = write_all(fd, encode(e));
            // Saved before ::close, which may overwrite errno.
            const int saved = errno;
            ::close(fd);
            if (!whole)
                error = std::strerror(saved);
            else if (::rename(partial.c_str(), path.c_str()) != 0)
                error = std::strerror(errno);
        }
        if (!error.empty()) ::unlink(partial.c_str());
    }
    if (!error.empty()) {
        if (!failing_)
            logging::error(kTarget,
                           "vesko_nats: held message not spooled - it is lost if the process stops "
                           "before the database is back",
                           {{"folder", dir_.string()}, {"subject", e.subject}, {"error", error}});
        // Silences further failures until a write succeeds; of three failed writes in a row only
        // the first is logged.
        failing_ = true;
        return 0;
    }
    failing_ = false;
    return number;
}

void HeldSpool::remove(std::uint64_t number) {
    // An item whose write failed carries 0 and has no file. A file that is already gone is no
    // error for fs::remove either.
    if (!enabled() || number == 0) return;
    std::error_code ec;
    fs::remove(file(number), ec);
    if (ec)
        logging::warn(kTarget, "vesko_nats: spooled message not removed",
                      {{"file", file(number).string()}, {"error", ec.message()}});
}

std::vector<HeldSpool::Loaded> HeldSpool::load() {
    std::vector<Loaded> out;
    if (!enabled()) return out;
    std::error_code ec;
    if (!fs::exists(dir_, ec)) {
        if (ec)
            logging::error(kTarget, "vesko_nats: held spool folder cannot be read",
                           {{"folder", dir_.string()}, {"error", ec.message()}});
        return out;
    }
    std::vector<std::pair<std::uint64_t, fs::path>> files;
    std::size_t partial = 0;
    fs::directory_iterator it(dir_, ec), end;
    if (ec) {
        logging::error(kTarget,
                       "vesko_nats: held spool folder cannot be read - what an earlier run held "
                       "is not replayed",
                       {{"folder", dir_.string()}, {"error", ec.message()}});
        return out;
    }
    // A failed increment turns the iterator into the end iterator, so `ec` is looked at again
    // behind the loop. Files found up to then are still loaded.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        if (const auto n = number_of(name, kSuffix)) {
            files.emplace_back(*n, it->path());
            // Keeps new items behind the old ones: with 7 and 12 on disk the next number is 13.
            next_ = std::max(next_, *n + 1);
        } else if (const auto p = number_of(name, kPartial)) {
            // Cut off mid-write: nothing of it was held whole.
            ++partial;
            next_ = std::max(next_, *p + 1);
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
    if (ec)
        logging::error(kTarget, "vesko_nats: held spool folder listing failed part-way",
                       {{"folder", dir_.string()}, {"error", ec.message()}});
    if (partial)
        logging::warn(kTarget,
                      "vesko_nats: held spool had messages cut off while being written - lost",
                      {{"folder", dir_.string()}, {"messages", partial}});
    // Directory listings come in no set order; the pairs sort by number first, which restores the
    // order held.
    std::sort(files.begin(), files.end());
    for (const auto& [n, path] : files) {
        // Caught per file, so one bad file does not keep the others from being replayed.
        try {
            std::ifstream in(path, std::ios::binary);
            if (!in) throw core::Error(std::string("cannot open: ") + std::strerror(errno));
            std::stringstream ss;
            ss << in.rdbuf();
            if (in.bad()) throw core::Error("read failed");
            out.push_back(Loaded{n, decode(ss.str())});
        } catch (const std::exception& e) {
            // Left in place: an operator may still read what it held.
            logging::error(kTarget, "vesko_nats: held spool file cannot be read - left in place",
                           {{"file", path.string()}, {"error", e.what()}});
        }
    }
    dir_ready_ = false;  // checked again at the first write
    return out;
}

}  // namespace vesko_nats
