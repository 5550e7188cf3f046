// Steps the store's implementation files share: a prepared statement run
// once with its values, and work done inside one transaction.
#ifndef SYNC_ENGINE_STORE_SQL_STEPS_H_
#define SYNC_ENGINE_STORE_SQL_STEPS_H_

#include <functional>
#include <span>
#include <string>
#include <utility>

#include "store/connection.h"
#include "store/statement.h"
#include "util/error.h"

namespace store {

// Binds `values`, runs `stmt` to completion and resets it.
template <class... Values>
util::Status RunWith(Statement& stmt, const Values&... values) {
  ResetOnExit reset(stmt);
  if (auto bound = stmt.BindAll(values...); !bound) return bound;
  return stmt.Run();
}

// Runs `work` between the prepared `begin` and `commit`, rolling back when
// either fails: a failed COMMIT can leave the transaction open, and it must
// not outlive the call.
inline util::Status RunInTransaction(Connection& db, Statement& begin, Statement& commit,
                                     Statement& rollback,
                                     const std::function<util::Status()>& work) {
  if (auto begun = RunWith(begin); !begun) return begun;
  auto done = work();
  if (done) done = RunWith(commit);
  if (!done && db.InTransaction()) (void)RunWith(rollback);
  return done;
}

// Prepares each statement's SQL into its slot; stops at the first failure.
inline util::Status PrepareEach(Connection& db,
                                std::span<const std::pair<Statement*, std::string>> statements) {
  for (const auto& [stmt, sql] : statements) {
    auto prepared = db.Prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    *stmt = std::move(*prepared);
  }
  return {};
}

}  // namespace store

#endif  // SYNC_ENGINE_STORE_SQL_STEPS_H_
