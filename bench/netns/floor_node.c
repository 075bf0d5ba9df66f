/* The datagram-only floor of an idle unicast ring: a minimal player of the same protocol
   (answer a token "OK", send its beat to every member, hold it on a timerfd, hand it on and
   wait for the "OK"), for comparing a node's cost at rest. No retries, bypass or watchdog
   beyond the first start. Usage: floor_node OWN_IP RING_LIST PORT HEARTBEAT_MS TIMEOUT_MS */
#include <arpa/inet.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

enum { kMax = 8192, kMembers = 1024 };
static struct sockaddr_in members[kMembers];
static int memberCount;

static void arm(int tfd, long ms) {
  struct itimerspec t = {{0, 0}, {ms / 1000, (ms % 1000) * 1000000L}};
  timerfd_settime(tfd, 0, &t, NULL);
}

static struct sockaddr_in to(const char* ip, int port) {
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const char* own = argv[1];
  const int port = atoi(argv[3]);
  const long heartbeat = atol(argv[4]), timeout = atol(argv[5]);
  static char list[kMax], buffer[kMax + 1], beat[kMax + 1];
  snprintf(list, sizeof list, "%s", argv[2]);
  char copy[kMax];
  snprintf(copy, sizeof copy, "%s", list);
  for (char* p = strtok(copy, ","); p && memberCount < kMembers; p = strtok(NULL, ","))
    members[memberCount++] = to(p, port);
  const int server = socket(AF_INET, SOCK_DGRAM, 0), client = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in any = to("0.0.0.0", port);
  if (bind(server, (struct sockaddr*)&any, sizeof any) != 0) return 1;
  const int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
  /* The first member starts the ring after one watchdog period. */
  const int first = strncmp(list, own, strlen(own)) == 0 && list[strlen(own)] == ',';
  if (first) {
    const char* comma = strchr(argv[2], ',');
    snprintf(list, sizeof list, "%s,%.*s", comma + 1, (int)(comma - argv[2]), argv[2]);
    arm(tfd, 5 * timeout);
  }
  for (;;) {
    struct pollfd p[2] = {{server, POLLIN, 0}, {tfd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[0].revents & POLLIN) {
      struct sockaddr_in from;
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(server, buffer, kMax, 0, (struct sockaddr*)&from, &length);
      if (n > 0 && !strchr("BXAR", buffer[0]) && !(n == 2 && !memcmp(buffer, "OK", 2))) {
        buffer[n] = 0;
        sendto(server, "OK", 2, MSG_CONFIRM, (struct sockaddr*)&from, length);
        beat[0] = 'B';
        memcpy(beat + 1, buffer, (size_t)n);
        for (int i = 0; i < memberCount; ++i)
          sendto(server, beat, (size_t)n + 1, MSG_CONFIRM, (struct sockaddr*)&members[i],
                 sizeof members[i]);
        /* The list rotated by one: the member after this one first. */
        const char* comma = strchr(buffer, ',');
        if (comma) snprintf(list, sizeof list, "%s,%.*s", comma + 1, (int)(comma - buffer), buffer);
        arm(tfd, heartbeat);
      }
    }
    if (p[1].revents & POLLIN) {
      uint64_t expirations;
      if (read(tfd, &expirations, sizeof expirations) != sizeof expirations) continue;
      char next[64];
      snprintf(next, sizeof next, "%.*s", (int)strcspn(list, ","), list);
      struct sockaddr_in a = to(next, port);
      sendto(client, list, strlen(list), MSG_CONFIRM, (struct sockaddr*)&a, sizeof a);
      struct pollfd w = {client, POLLIN, 0};
      if (poll(&w, 1, (int)timeout) > 0) recv(client, buffer, kMax, 0);
    }
  }
}
