#include "layout.h"

#include "../../tls/sspi.h"

#define LAYOUT_TYPE(type) {#type, 0, sizeof(type)},
#define LAYOUT_FIELD(type, member) {#type "." #member, offsetof(type, member), sizeof(type::member)},

std::vector<layoutEntry> clientLayout()
{
    return {
#include "layout_fields.h"
    };
}
