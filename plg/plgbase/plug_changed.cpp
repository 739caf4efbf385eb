// The change list view of the control interface.
#include <memory>
#include <string>

#include "plg/plgbase/plug_registry.h"
#include "zubsvalue/node.h"

namespace plgbase {

// Appends one object per matching change record to target and returns how many were added, or 0
// when target has no node. The filter is a case-sensitive substring of the identifier or the
// configuration text; an empty one matches every record.
int64_t GetPlgChangedData(const wrapper::SuperValue& target, std::string_view filter) {
  zubsvalue::ZubValue* node = target.Val();
  if (node == nullptr) return 0;
  const bool show = ShowPlugConf();
  int64_t sn = 0;
  PlugChangedList().Range([&](const rt::Args& entry) {
    if (entry.empty()) return true;
    auto rec = entry[0].As<PlugConfRec>();
    if (!rec) return true;
    if (!filter.empty() && rec->id.find(filter) == std::string::npos &&
        rec->confstr.find(filter) == std::string::npos) {
      return true;
    }
    zubsvalue::ValueRef item = node->Append(zubsvalue::KindObject);
    if (!item) return false;  // a shared node cannot take elements
    // Raised only after a successful append, so numbering starts at 1, skips filtered records and
    // ends at the returned count.
    item->SetKeyInt("sn", ++sn);
    item->SetKeyString("id", rec->id);
    item->SetKeyString("type", rec->plugtype);
    item->SetKeyString("t", rec->t.Local().Format("2006-01-02 15:04:05"));
    item->SetKeyString("conf", show ? rec->confstr : std::string("****"));
    if (rec->err) item->SetKeyString("err", rec->err.Message());
    return true;
  });
  return sn;
}

}  // namespace plgbase
