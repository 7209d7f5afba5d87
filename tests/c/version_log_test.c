/* Version strings and logging set-up through the C interface. */
#include "ostrel.h"

#include "check.h"

int main(void) {
  char buf[32];

  /* Whole text, and the full length back. */
  CHECK(ostrel_api_version_string(buf, sizeof buf) == 5);
  CHECK_STR(buf, "1.0.1");
  CHECK(ostrel_interface_contract_version_string(buf, sizeof buf) == 5);
  CHECK_STR(buf, "1.5.6");

  /* A short buffer gets a cut, terminated text; the length still tells. */
  memset(buf, 'x', sizeof buf);
  CHECK(ostrel_api_version_string(buf, 4) == 5);
  CHECK_STR(buf, "1.0");
  CHECK(buf[4] == 'x');

  /* One byte holds only the terminator; zero bytes and NULL write nothing. */
  memset(buf, 'x', sizeof buf);
  CHECK(ostrel_interface_contract_version_string(buf, 1) == 5);
  CHECK(buf[0] == '\0' && buf[1] == 'x');
  CHECK(ostrel_api_version_string(buf, 0) == 5);
  CHECK(buf[0] == '\0' && buf[1] == 'x');
  CHECK(ostrel_api_version_string(NULL, 16) == 5);

  /* The second installation is refused quietly and the process goes on. */
  ostrel_log_init_c();
  ostrel_log_init_c();
  puts("version and logging C interface: ok");
  return 0;
}
