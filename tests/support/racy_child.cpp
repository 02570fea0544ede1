// A program with a data race for the launcher's test: run with "child" it races two threads on
// one counter and prints the preload list it was given; without it, it starts itself as that
// child, as a test starts a program, and exits with the child's status.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int sCounter = 0;

void sBump() {
    for (int i = 0; i < 1000; ++i) sCounter = sCounter + 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
        const char* preload = std::getenv("LD_PRELOAD");
        std::printf("child LD_PRELOAD=%s\n", preload ? preload : "");
        std::fflush(stdout);
        std::thread one(sBump), two(sBump);
        one.join();
        two.join();
        return sCounter > 0 ? 0 : 1;
    }
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        char child[] = "child";
        char* args[] = {argv[0], child, nullptr};
        execv(argv[0], args);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 4;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}
