/* The least a whole command that loads a table folder must do: list the folder, then open, read and close
   every record file once, one thread, through the warm page cache. Usage: read_floor FOLDER */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: read_floor FOLDER\n");
    return 2;
  }
  static char buf[1 << 16];
  char path[4096];
  long files = 0, bytes = 0;
  DIR *d = opendir(argv[1]);
  if (!d) {
    perror(argv[1]);
    return 1;
  }
  struct dirent *e;
  while ((e = readdir(d))) {
    size_t n = strlen(e->d_name);
    if (n < 3 || strcmp(e->d_name + n - 3, ".md") != 0 || e->d_name[0] == '_' || e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "%s/%s", argv[1], e->d_name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    ssize_t k;
    while ((k = read(fd, buf, sizeof buf)) > 0) bytes += k;
    close(fd);
    files++;
  }
  closedir(d);
  printf("%ld files %ld bytes\n", files, bytes);
  return 0;
}
