// Loads the reader library the way the station does and prints what it got,
// so that a test can run it from a directory of its choosing.
#include <cstdio>

#include "reader/ZuLib.h"

int main() {
    qmv::ZuLibTable table;
    const int loaded = qmv::ZULib_Load(table);
    qmv::ZULib_Resolve(table);
    int bound = 0;
    for (const qmv::ZuLibEntry& e : qmv::ZuLibEntries()) {
        bound += e.get(table) != nullptr ? 1 : 0;
    }
    std::printf("loaded=%d bound=%d\n", loaded, bound);
    qmv::ZULib_Free(table);
    return 0;
}
