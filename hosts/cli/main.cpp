// quorvel: the command-line host.
#include <cstdio>

int main() {
    std::puts("quorvel: nothing to do yet");
    return 0;
}
