#include "layout.h"

#include "../../testbed/provider/sspi.h"

// The PIN-change record has a name of its own on each side.
typedef STANDIN_PIN_CHANGE PIN_CHANGE_RECORD;
#define PIN_CHANGE_KIND kind
#define PIN_CHANGE_PIN pin

#define LAYOUT_NAMED_FIELD(type, label, member) {#type "." #label, offsetof(type, member), sizeof(type::member)},
#define LAYOUT_TYPE(type) {#type, 0, sizeof(type)},
#define LAYOUT_FIELD(type, member) {#type "." #member, offsetof(type, member), sizeof(type::member)},

std::vector<layoutEntry> standinLayout()
{
    return {
#include "layout_fields.h"
    };
}
