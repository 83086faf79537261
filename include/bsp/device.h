/* The device registry shared by every device class: the descriptor a host
 * hands to each dc_new_X call and the shape every driver object starts with.
 *
 * A driver object is a C structure owned by its driver. It begins with the
 * class's operations, each a function pointer taking the object first; the
 * first four slots are the same in every class:
 *   slot 0 init(obj, param)  prepares the device from the descriptor's param
 *   slot 1 destroy(obj)      releases the object and everything it owns
 *   slot 2 self_test(obj)    driver self test
 *   slot 3 show(obj)         prints the driver's state
 * The class-specific operations follow from slot 4 on, and the driver's own
 * state after them. A slot may be empty (NULL). */
#ifndef BSP_DEVICE_H
#define BSP_DEVICE_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Builds a driver object (normally allocated zero-filled with
 * dc_malloc_zero), fills its operation slots and stores its address in
 * *obj. Returns 0 or a driver code. A class's install functions take a
 * pointer to that class's object pointer; cast them to this type. */
typedef u32 (*dc_dev_install_fn)(void **obj);

/* Descriptor given to every dc_new_X; read only during the call. */
typedef struct dc_dev_desc {
  dc_dev_install_fn install; /* builds the driver object */
  void *param;               /* handed unchanged to the object's init */
} dc_dev_desc;

BSP_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(dc_dev_desc) == 16, dc_dev_desc_size);

/* The four operation slots every driver object begins with, for code that
 * handles objects of any class. */
typedef struct dc_dev_common_ops {
  u32 (*init)(void *obj, void *param);
  u32 (*destroy)(void *obj);
  u32 (*self_test)(void *obj);
  u32 (*show)(void *obj);
} dc_dev_common_ops;

BSP_EXTERN_C_END

#endif
