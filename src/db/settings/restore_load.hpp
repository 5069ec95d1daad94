#pragma once
// Loads a dump's rows into the schema this binary's migrations made, inside
// one transaction of the server's own connection. Nothing of the file runs:
// its rows arrive as COPY data only. What a restore keeps (audit rows, the
// activity feed, the CA's keys, certificates and revocations, the backup
// history and configuration, the programs settings name, who may sign in
// and act) is read and put back by this session alone.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "db/settings/backup.hpp"
#include "db/settings/dump_reader.hpp"

namespace pqxx {
class tablewriter;
}

namespace db::backup {

class RestoreLoad final : public DumpSink {
  public:
    RestoreLoad(pqxx::work& tx, const RestoreChecks& checks);
    ~RestoreLoad() override;

    // Reads the schema and sets aside what is kept; nothing of the file yet.
    void begin();
    void copy_begin(const std::string& table, const std::vector<std::string>& columns) override;
    void copy_line(std::string_view line) override;
    void copy_end() override;
    void sequence_value(const std::string& sequence, std::int64_t value, bool is_called) override;
    // The checks on what was loaded, the merges of what is kept; the caller
    // commits.
    void finish();
    const RestoreOutcome& outcome() const { return outcome_; }

  private:
    struct Table {
        std::vector<std::string> columns;  // insertable, in table order
    };
    std::string staged(const std::string& table) const;
    void check_ledger();
    void check_installation();
    void merge_kept();
    void merge_access();
    void close_file_commands();
    void keep_history_of_existing_files();
    void mark_revocations();

    pqxx::work& tx_;
    const RestoreChecks& checks_;
    std::map<std::string, Table> tables_;
    std::set<std::string> sequences_;
    std::set<std::string> loaded_;
    struct ForeignKey {
        std::string table, name, definition;
    };
    std::vector<ForeignKey> foreign_keys_;
    struct Trigger {
        std::string table, name;
    };
    std::vector<Trigger> enabled_triggers_;
    std::optional<std::string> root_fingerprint_;
    std::unique_ptr<pqxx::tablewriter> writer_;
    std::string copying_;
    RestoreOutcome outcome_;
};

}  // namespace db::backup
