/* Operating-system services: memory, descriptors and files, standard
 * streams, physical memory, the kernel command line, the L1 data cache and
 * the entropy source. */
#ifndef BSP_OS_H
#define BSP_OS_H

#include <stdio.h>

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Runtime-core codes of these services. */
#define DC_OS_ERR_PARAM 0x100001u     /* invalid parameter (or symbol not found) */
#define DC_OS_ERR_DEVMEM 0x100007u    /* "/dev/mem" cannot be opened */
#define DC_OS_ERR_RM 0x100009u        /* the file cannot be removed */
#define DC_OS_ERR_MMAP 0x100066u      /* the mapping failed */
#define DC_OS_ERR_MUNMAP 0x100067u    /* the unmapping failed */

/* Results of the cache and entropy queries. */
#define DC_CACHE_ERR_PARAM 0xFFFFFFFFu
#define DC_CACHE_ERR_SIZE 0xFFFFFFFEu
#define DC_CACHE_ERR_LINE 0xFFFFFFFDu

/* Longest path an open function accepts. */
#define DC_PATH_MAX 4096u

BSP_API void *dc_malloc(u32 size, u32 module_id);
BSP_API void *dc_malloc_zero(u32 size, u32 module_id);
BSP_API void dc_free(void *p);

/* The open functions resolve the path and refuse a symbolic link as its
 * final component (-1, errno ELOOP); the resolved path is opened with
 * O_NOFOLLOW. A path that does not resolve is opened as written only with
 * O_CREAT (dc_fopen_s: a mode beginning with 'a' or 'w'). */
BSP_API int dc_open2(const char *path, u32 flags);
BSP_API int dc_open2_s(const char *path, u32 path_len, u32 flags);
BSP_API int dc_open3(const char *path, u32 flags, u32 mode);
BSP_API int dc_close(int fd);
BSP_API int dc_ioctl2(int fd, int cmd);
BSP_API int dc_ioctl3(int fd, u32 cmd, u64 arg);
BSP_API FILE *dc_fopen_s(const char *path, u32 path_len, const char *mode);
BSP_API int dc_get_abs_path(const char *path, char *out, u32 out_len);
BSP_API u32 dc_rm(const char *path);
BSP_API u32 dc_gettid(void);

BSP_API int dc_get_stdout(void);
BSP_API int dc_get_stderr(void);
BSP_API int dc_set_stdout(int fd);
BSP_API int dc_set_stderr(int fd);

BSP_API u32 dc_mmap(u64 phys, u32 len, void **out);
BSP_API u32 dc_munmap(void *addr, u32 len);

BSP_API char *dc_cmdline_get_var(const char *name, char *buf, u32 buf_len);

BSP_API u32 dc_l1_dcache_size_get(u32 *size, u32 *line);
BSP_API u32 dc_get_l1_dcache_size(u32 *size);
BSP_API u32 dc_get_l1_dcache_line_size(u32 *line);

/* Entropy: when the clock shows no jitter (stuck or too coarse) nothing is
 * handed out: entropy_get returns DC_CACHE_ERR_PARAM and dc_entropy_read
 * leaves the bytes it had produced cleared to zero. entropy_get refuses a
 * length above 0x7FFFFFFF with DC_CACHE_ERR_PARAM. */
BSP_API u32 cache_info_get(u32 *walk_len, u32 *line, void **buf_a, void **buf_b);
BSP_API void dc_entropy_read(u8 *out, i32 len);
BSP_API u32 entropy_get(u8 *out, u32 len);

BSP_EXTERN_C_END

#endif
