#include <cstdio>

int main() {
    std::puts("korvane-ostrel");
    return 0;
}
