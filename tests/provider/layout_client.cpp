#include "layout.h"

#include "../../tls/sspi.h"

// The PIN-change record has a name of its own on each side.
typedef CSP_PIN_CHANGE PIN_CHANGE_RECORD;
#define PIN_CHANGE_KIND bKind
#define PIN_CHANGE_PIN pszNewPin

#define LAYOUT_NAMED_FIELD(type, label, member) {#type "." #label, offsetof(type, member), sizeof(type::member)},
#define LAYOUT_TYPE(type) {#type, 0, sizeof(type)},
#define LAYOUT_FIELD(type, member) {#type "." #member, offsetof(type, member), sizeof(type::member)},

std::vector<layoutEntry> clientLayout()
{
    return {
#include "layout_fields.h"
    };
}
