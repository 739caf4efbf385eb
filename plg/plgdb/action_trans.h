// The end of an action's transaction ("trans" of update resources and
// "/exec", and the "do" action): rolled back after a failure; otherwise
// committed, unless the connection's last statement failed (then rolled
// back). A commit that fails, or that rollback, makes the action fail with
// its error, so a reply never reports rows that were not kept.
//
//   if (rt::Error err = plgdb::EndActionTrans(*conn, failed)) return {kErrCodeDB, err};
//
// Tests reach the moment between the last statement and the commit through
// SetBeforeCommitHookForTest (to end the connection there, say).
//
// Thread safety: EndActionTrans runs on the action's thread with its own
// connection; the hook may be set from any thread (the hook runs on the
// action's thread).
#pragma once

#include <functional>

#include "goutils/db-utils/db_conn.h"
#include "rt/error.h"

namespace plgdb {

// Ends the transaction begun on `conn`. REQUIRES: a transaction is open.
// With `failed` it rolls back and answers no error (the action's own
// failure stands); else it answers the last statement's error (rolled
// back) or the commit's.
rt::Error EndActionTrans(dbutils::DBConn& conn, bool failed);

// Runs `hook` with the connection just before each commit of
// EndActionTrans; an empty hook removes it. For tests only.
void SetBeforeCommitHookForTest(std::function<void(dbutils::DBConn&)> hook);

}  // namespace plgdb
