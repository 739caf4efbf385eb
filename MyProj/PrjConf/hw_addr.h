// The hardware address of the first network interface, from which the
// application identity is made when no other is given.
//
// The address chosen is that of the interface with the lowest index among
// those whose hardware address has at least 6 bytes and whose first three
// bytes are not all zero (so the loopback interface never qualifies). The
// interface list comes from getifaddrs (AF_PACKET entries); tests replace it
// with SetNetInterfaceListerForTest.
//
//   std::string mac = prjconf::GetFirstMacAsStringEx();   // "00:1a:2b:3c:4d:5e" or ""
//   auto [bytes, err] = prjconf::GetFirstMacEx();
//
// Thread safety: every function may be called from any thread; the lister
// is swapped under a lock and called outside it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rt/any.h"
#include "rt/error.h"

namespace prjconf {

// One interface with a link-level address.
struct NetInterface {
  int index = 0;
  std::string name;
  rt::Bytes hwaddr;
};

// The interfaces, or the error of listing them.
struct NetInterfaceList {
  std::vector<NetInterface> items;
  rt::Error err;
};

using NetInterfaceLister = std::function<NetInterfaceList()>;

// The system's interfaces with their hardware addresses (getifaddrs,
// AF_PACKET entries); the error of getifaddrs when it fails.
NetInterfaceList ListNetInterfaces();

// Replaces the lister GetFirstMacEx uses; null puts ListNetInterfaces back.
void SetNetInterfaceListerForTest(NetInterfaceLister lister);

// The hardware address chosen among `items` as described above; empty when
// none qualifies.
rt::Bytes ChooseFirstMac(const std::vector<NetInterface>& items);

// The chosen address bytes; the error only when the interfaces cannot be
// listed (the bytes are then empty).
struct MacResult {
  rt::Bytes mac;
  rt::Error err;
};
MacResult GetFirstMacEx();

// The chosen address as two lower-case hexadecimal digits per byte joined
// by ":"; "" when none qualifies or the interfaces cannot be listed.
std::string GetFirstMacAsStringEx();

}  // namespace prjconf
