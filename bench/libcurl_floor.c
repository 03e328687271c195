/* The floor of the agent's HTTP dependency: loads libcurl, does one GET to the
 * URL given (a loopback server), prints "done <HTTP status>" on standard
 * output and then waits, handle and connection kept, until it is terminated.
 * bench/agent_process.sh measures its memory the same way as the agent's.
 *
 *   libcurl_floor http://127.0.0.1:PORT/dev/state
 */
#include <curl/curl.h>
#include <stdio.h>
#include <unistd.h>

static size_t discard(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    fprintf(stderr, "libcurl_floor: curl_global_init failed\n");
    return 1;
  }
  CURL* handle = curl_easy_init();
  if (handle == NULL) {
    fprintf(stderr, "libcurl_floor: curl_easy_init failed\n");
    return 1;
  }
  curl_easy_setopt(handle, CURLOPT_URL, argv[1]);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 10L);
  CURLcode rc = curl_easy_perform(handle);
  if (rc != CURLE_OK) {
    fprintf(stderr, "libcurl_floor: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  printf("done %ld\n", status);
  fflush(stdout);
  for (;;) {
    pause();
  }
}
