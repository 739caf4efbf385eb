// InnerEx's private snapshot of its settings, taken under its mutex so the
// target can be called without holding it. Internal to the InnerEx sources.
#pragma once

#include <string>

#include "plg/plgbase/inner_ex.h"

namespace plgbase {

struct InnerEx::Snap {
  std::string plug_id;
  std::string topic_prefix;
  std::string task_topic;
  std::string templ;
  std::string jsonfields;
  std::string type_str;
  std::string subscribe_topic;
  std::string subid;
  rt::ObjectPtr owner;
  rt::ObjectPtr plug;
};

}  // namespace plgbase
