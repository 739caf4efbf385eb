// The operation log of the web service: one row of `cors_weblogs` per
// request of a route whose check string holds "#log#", written after the
// handler answered. Secrets never reach the row: the value of every member
// whose name holds "pass", "pwd", "secret" or "token" in any letter case
// (utils::IsSecretName), at any depth (arrays and repeated keys included),
// is written as kOpLogMask.
//
//   std::string msg = webs::OpLogMessage("/api/station/add", "u1", "u1", rec.Req, rec.Resp);
//   h.ExecuteEx(webs::kOpLogInsertSQL, {fid, "u1", msg, dedure::NowString()});
//
// Thread safety: pure functions; the trees are only read (one thread at a
// time per tree, as every tree).
#pragma once

#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"

namespace webs {

inline constexpr char kOpLogMask[] = "****";
inline constexpr char kOpLogInsertSQL[] =
    "INSERT INTO `cors_weblogs` (`fid`,`fuserid`, `fmsg`, `ftime`) VALUES (?,?, ?, ?);";

// The text form of the tree (String: indented JSON, CR LF line ends) with
// the secret members masked; the tree itself is left unchanged. "" for an
// absent tree.
std::string MaskedText(const wrapper::SuperValue& tree);

// "Url: %s, User: %s, UserName: %s, 提交参数Data: %s, 结果状态state: %s" with
// the address, user, user name and the masked texts of request and reply.
std::string OpLogMessage(std::string_view url, std::string_view user, std::string_view name,
                         const wrapper::SuperValue& req, const wrapper::SuperValue& resp);

}  // namespace webs
