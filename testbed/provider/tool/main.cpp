#include "internal.h"
#include <cstdio>
int main()
{
    std::printf("%s\n", standin::stateDirectory().c_str());
    return 0;
}
