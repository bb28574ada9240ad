// Carried in place of the proxy core, the forwarder and the Npcap installer,
// which this build cannot include: says so and fails, so that whoever starts it
// reports an error instead of waiting for a program that is not there.

#include <cstdio>

int main() {
  std::fputs("this Velmora build does not carry this program\n", stderr);
  return 1;
}
