/* Byte access to the TPM through its kernel driver "/dev/tpm_char0", opened
 * and closed for each call. Diagnostics go to standard output. */
#ifndef BSP_TPM_H
#define BSP_TPM_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_TPM_DEV_PATH "/dev/tpm_char0"
#define DC_TPM_CMD_READ 0xFF010000u   /* dc_tpm_req {DC_TPM_READ_TAG, address}; byte back in word0 */
#define DC_TPM_CMD_WRITE 0xFF010001u  /* dc_tpm_req {value, address} */
#define DC_TPM_READ_TAG 0x3000u
#define DC_TPM_TRIES 10u

typedef struct dc_tpm_req {
    u32 word0;
    u32 addr;
} dc_tpm_req;
BSP_STATIC_ASSERT(sizeof(dc_tpm_req) == 8, dc_tpm_req_size);

/* Results. */
#define DC_TPM_ERR 0xFFFFFFFFu      /* NULL pointer or the node cannot be opened */
#define DC_TPM_ERR_IO 0xFFFFFFFEu   /* every attempt of the request failed */

BSP_API u32 dc_tpm_read_byte(u32 addr, u8 *value);
BSP_API u32 dc_tpm_write_byte(u32 addr, u8 value);

BSP_EXTERN_C_END

#endif
