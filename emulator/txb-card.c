/*
 * TXB card: an ISA card with a free-running 8-bit counter
 *
 * Copyright (c) 2026 The TXB card Timer Test maintainers
 *
 * This program is free software; you can redistribute it and/or modify
 * it under the terms of the GNU General Public License as published by
 * the Free Software Foundation; either version 2 of the License, or
 * (at your option) any later version.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 *
 * Ports at base b (eight of them; 8-bit, wider accesses are split):
 *   b+0  read: a byte of the host interface (0x00); on a TXB-2/3 it
 *        acknowledges a reset.  write: resets the host interface.
 *   b+1  write: a control byte, taken while status bit 3 is clear.
 *   b+2  read: status: bit 3 = not ready, bit 2 = bit 7 of the selected
 *        register, other bits 0.  write: register index.
 *   b+3  the selected one of 256 byte registers (0 at power-on).
 *   b+5  read: the low 8 bits of the counter.
 *   b+7  write: mode of the parallel port group; 0x93 starts the counter
 *        of a cold TXB-1.
 * b+4, b+6 and reads of write-only ports give 0xFF; writes to read-only
 * ports are lost.
 *
 * Models: txb2 and txb3 count from power-on, one step every 238 us; after
 * a reset the status shows not ready until b+0 is read.  txb1 steps every
 * 242 us, is always ready, and by default (ppi=cold) its counter stands
 * until the mode word 0x93 is written to b+7.
 *
 * The counter is computed from QEMU_CLOCK_VIRTUAL, never ticked: it shows
 * 0 at `origin` and steps once per period from then on.  A read within
 * `glitch` ns after a step returns some bits of the old value and some of
 * the new, as a read of a counter whose bits are still settling would.
 * Run the guest under -icount so that its time is the emulator's.
 *
 * Properties: model=txb1|txb2|txb3, base (0x238), period (microseconds,
 * up to three decimals; the model's own by default), glitch (ns, 1500),
 * ppi=cold|ready (txb1), fault=F[+F]... with F one of stuck (the counter
 * never moves), busy (status bit 3 always set), ready (status bit 3
 * always clear), bitN=0 or bitN=1 (counter bit N, 0 to 7, reads stuck).
 *
 * No other device may answer on the card's eight ports, whichever was
 * created first: QEMU stops with one line naming the port and the device.
 * Migrated state carries the properties it was made with, and a card whose
 * own differ refuses it.
 */

#include "qemu/osdep.h"
#include "qapi/error.h"
#include "qemu/error-report.h"
#include "qemu/timer.h"
#include "qemu/module.h"
#include "sysemu/sysemu.h"
#include "hw/isa/isa.h"
#include "hw/qdev-properties.h"
#include "migration/vmstate.h"
#include "qom/object.h"

#define TYPE_TXB_CARD "txb-card"
OBJECT_DECLARE_SIMPLE_TYPE(TXBCardState, TXB_CARD)

#define TXB_PORTS           8
#define TXB_STATUS_BUSY     0x08
#define TXB_STATUS_FLAG     0x04
#define TXB_MODE_WORD       0x93
#define TXB1_PERIOD_NS      242000
#define TXB23_PERIOD_NS     238000
#define TXB_MAX_TIME_NS     1000000000000LL  /* 1000 s: any longer is a typo */

typedef enum { TXB1, TXB2, TXB3 } TXBModel;
static const char *const txb_model_names[] = { "txb1", "txb2", "txb3" };

#define TXB_FAULT_STUCK     0x01
#define TXB_FAULT_BUSY      0x02
#define TXB_FAULT_READY     0x04

/* What makes one card another: every property, as taken at realize. */
typedef struct TXBIdentity {
    uint8_t model;
    uint16_t base;
    int64_t period_ns;
    uint32_t glitch_ns;
    bool ppi_ready;
    uint8_t faults;      /* TXB_FAULT_* */
    uint8_t bits_low;
    uint8_t bits_high;
} TXBIdentity;

struct TXBCardState {
    ISADevice parent_obj;
    MemoryRegion io;

    /* Properties, as given */
    char *model_name;
    uint16_t base;
    char *period;
    uint32_t glitch_ns;
    char *ppi;
    char *fault;

    /* What they say, taken at realize */
    TXBModel model;
    int64_t period_ns;
    bool ppi_ready;
    bool stuck;          /* fault=stuck */
    bool busy;           /* fault=busy */
    bool ready;          /* fault=ready */
    uint8_t bits_low;    /* fault=bitN=0 */
    uint8_t bits_high;   /* fault=bitN=1 */
    uint64_t noise;      /* seeds the torn values of glitched reads */

    /* What the card holds */
    bool counting;       /* the counter moves (from `origin`) */
    int64_t origin;
    bool reset_pending;  /* TXB-2/3: not ready since a reset, until b+0 is read */
    uint8_t index;
    uint8_t registers[256];
    uint8_t mode;

    /* The identity of the card that saved the state, as sent or received */
    TXBIdentity sent;

    /* Checks the ports again once every device is in place */
    Notifier machine_done;
};

static uint64_t txb_mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

static uint8_t txb_with_faults(TXBCardState *s, uint8_t value)
{
    return (value & ~s->bits_low) | s->bits_high;
}

static uint8_t txb_counter(TXBCardState *s)
{
    int64_t now, step, begin;
    uint8_t value, old, torn;

    if (!s->counting) {
        return txb_with_faults(s, 0);
    }
    now = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
    step = (now - s->origin) / s->period_ns;
    begin = s->origin + step * s->period_ns;
    value = (uint8_t)step;
    if (step > 0 && now < begin + (int64_t)s->glitch_ns) {
        old = value - 1;
        torn = (uint8_t)txb_mix(s->noise ^ (uint64_t)step);
        value = (old & torn) | (value & ~torn);
    }
    return txb_with_faults(s, value);
}

static bool txb_not_ready(TXBCardState *s)
{
    if (s->ready) {
        return false;
    }
    if (s->busy) {
        return true;
    }
    return s->model != TXB1 && s->reset_pending;
}

static uint64_t txb_read(void *opaque, hwaddr addr, unsigned size)
{
    TXBCardState *s = opaque;
    uint8_t status;

    switch (addr) {
    case 0:
        s->reset_pending = false;
        return 0x00;
    case 2:
        status = txb_not_ready(s) ? TXB_STATUS_BUSY : 0;
        if (s->registers[s->index] & 0x80) {
            status |= TXB_STATUS_FLAG;
        }
        return status;
    case 3:
        return s->registers[s->index];
    case 5:
        return txb_counter(s);
    default:
        return 0xFF;
    }
}

static void txb_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    TXBCardState *s = opaque;

    switch (addr) {
    case 0:
        s->reset_pending = true;
        break;
    case 1:
        /* A control byte: taken while ready, and it changes nothing here. */
        break;
    case 2:
        s->index = data;
        break;
    case 3:
        s->registers[s->index] = data;
        break;
    case 7:
        s->mode = data;
        if (data == TXB_MODE_WORD && !s->stuck && !s->counting) {
            s->origin = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
            s->counting = true;
        }
        break;
    default:
        break;
    }
}

static const MemoryRegionOps txb_ops = {
    .read = txb_read,
    .write = txb_write,
    .valid.min_access_size = 1,
    .valid.max_access_size = 4,
    .impl.min_access_size = 1,
    .impl.max_access_size = 1,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

/* A positive decimal with at most three decimals, in microseconds, as ns. */
static bool txb_parse_period(const char *s, int64_t *ns)
{
    int64_t v = 0;
    int after = -1, digits = 0;

    for (; *s; s++) {
        if (*s == '.' && after < 0) {
            after = 0;
            continue;
        }
        if (*s < '0' || *s > '9' || (after >= 0 && ++after > 3)) {
            return false;
        }
        v = v * 10 + (*s - '0');
        if (v > TXB_MAX_TIME_NS) {
            return false;
        }
        digits++;
    }
    for (after = after < 0 ? 0 : after; after < 3; after++) {
        v *= 10;
    }
    if (digits == 0 || v == 0 || v > TXB_MAX_TIME_NS) {
        return false;
    }
    *ns = v;
    return true;
}

/* One fault word: stuck, busy, ready, bitN=0 or bitN=1. */
static bool txb_parse_fault(TXBCardState *s, const char *f, Error **errp)
{
    uint8_t bit;

    if (!strcmp(f, "stuck")) {
        s->stuck = true;
    } else if (!strcmp(f, "busy")) {
        s->busy = true;
    } else if (!strcmp(f, "ready")) {
        s->ready = true;
    } else if (!strncmp(f, "bit", 3) && f[3] >= '0' && f[3] <= '7' &&
               f[4] == '=' && (f[5] == '0' || f[5] == '1') && !f[6]) {
        bit = 1 << (f[3] - '0');
        if ((f[5] == '0' ? s->bits_high : s->bits_low) & bit) {
            error_setg(errp, "txb-card: fault '%s' contradicts an earlier "
                       "fault of that bit", f);
            return false;
        }
        if (f[5] == '0') {
            s->bits_low |= bit;
        } else {
            s->bits_high |= bit;
        }
    } else {
        error_setg(errp, "txb-card: unknown fault '%s' (stuck, busy, ready, "
                   "bitN=0, bitN=1; several joined by '+')", f);
        return false;
    }
    if (s->busy && s->ready) {
        error_setg(errp, "txb-card: faults 'busy' and 'ready' contradict "
                   "each other");
        return false;
    }
    return true;
}

static bool txb_parse_properties(TXBCardState *s, Error **errp)
{
    g_auto(GStrv) faults = NULL;
    int i;

    if (!s->model_name || !strcmp(s->model_name, "txb2")) {
        s->model = TXB2;
    } else if (!strcmp(s->model_name, "txb1")) {
        s->model = TXB1;
    } else if (!strcmp(s->model_name, "txb3")) {
        s->model = TXB3;
    } else {
        error_setg(errp, "txb-card: unknown model '%s' (txb1, txb2 or txb3)",
                   s->model_name);
        return false;
    }
    s->period_ns = s->model == TXB1 ? TXB1_PERIOD_NS : TXB23_PERIOD_NS;
    if (s->period && !txb_parse_period(s->period, &s->period_ns)) {
        error_setg(errp, "txb-card: bad period '%s' (a positive number of "
                   "microseconds, at most three decimals)", s->period);
        return false;
    }
    s->ppi_ready = false;
    if (s->ppi) {
        if (s->model != TXB1) {
            error_setg(errp, "txb-card: ppi applies to model=txb1 only");
            return false;
        }
        if (!strcmp(s->ppi, "ready")) {
            s->ppi_ready = true;
        } else if (strcmp(s->ppi, "cold")) {
            error_setg(errp, "txb-card: bad ppi '%s' (cold or ready)", s->ppi);
            return false;
        }
    }
    s->stuck = s->busy = s->ready = false;
    s->bits_low = s->bits_high = 0;
    if (s->fault) {
        faults = g_strsplit(s->fault, "+", -1);
        for (i = 0; faults[i]; i++) {
            if (!txb_parse_fault(s, faults[i], errp)) {
                return false;
            }
        }
    }
    if (s->base > 0x10000 - TXB_PORTS) {
        error_setg(errp, "txb-card: base 0x%x: the eight ports would pass "
                   "0xFFFF", s->base);
        return false;
    }
    return true;
}

/* Power-on, and the bus's reset line: the card starts afresh. */
static void txb_reset(DeviceState *dev)
{
    TXBCardState *s = TXB_CARD(dev);

    s->origin = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
    s->counting = !s->stuck && (s->model != TXB1 || s->ppi_ready);
    s->reset_pending = false;
    s->index = 0;
    memset(s->registers, 0, sizeof(s->registers));
    s->mode = 0;
}

/* No other device answers on any of the card's ports: the first port one
 * does is named, with the device. */
static bool txb_check_ports(TXBCardState *s, Error **errp)
{
    MemoryRegion *space = isa_address_space_io(ISA_DEVICE(s));
    MemoryRegionSection taken;
    Object *owner;
    unsigned port;
    bool clash;

    for (port = s->base; port < s->base + TXB_PORTS; port++) {
        taken = memory_region_find(space, port, 1);
        if (!taken.mr) {
            continue;
        }
        clash = taken.mr != space && taken.mr != &s->io;
        if (clash) {
            owner = memory_region_owner(taken.mr);
            if (owner && object_dynamic_cast(owner, TYPE_DEVICE) &&
                strcmp(object_get_typename(owner),
                       memory_region_name(taken.mr))) {
                error_setg(errp, "txb-card: port 0x%x is taken by '%s' (%s)",
                           port, memory_region_name(taken.mr),
                           object_get_typename(owner));
            } else {
                error_setg(errp, "txb-card: port 0x%x is taken by '%s'", port,
                           memory_region_name(taken.mr));
            }
        }
        memory_region_unref(taken.mr);
        if (clash) {
            return false;
        }
    }
    return true;
}

/* Once the machine is built: what answers on the card's ports with the card
 * taken out is a device created after it (a later region of the same
 * priority takes the ports from the card's, silently). */
static void txb_machine_done(Notifier *notifier, void *data)
{
    TXBCardState *s = container_of(notifier, TXBCardState, machine_done);
    Error *err = NULL;

    memory_region_set_enabled(&s->io, false);
    txb_check_ports(s, &err);
    memory_region_set_enabled(&s->io, true);
    if (err) {
        error_report_err(err);
        exit(1);
    }
}

static void txb_realize(DeviceState *dev, Error **errp)
{
    ISADevice *isa = ISA_DEVICE(dev);
    TXBCardState *s = TXB_CARD(dev);

    if (!txb_parse_properties(s, errp)) {
        return;
    }
    /* A device created before the card and on one of its ports. */
    if (!txb_check_ports(s, errp)) {
        return;
    }
    s->noise = txb_mix(txb_mix(s->base));
    memory_region_init_io(&s->io, OBJECT(dev), &txb_ops, s, TYPE_TXB_CARD,
                          TXB_PORTS);
    isa_register_ioport(isa, &s->io, s->base);
    /* A device created after the card, once they all are. */
    s->machine_done.notify = txb_machine_done;
    qemu_add_machine_init_done_notifier(&s->machine_done);
}

static void txb_identity(TXBCardState *s, TXBIdentity *id)
{
    id->model = s->model;
    id->base = s->base;
    id->period_ns = s->period_ns;
    id->glitch_ns = s->glitch_ns;
    id->ppi_ready = s->ppi_ready;
    id->faults = (s->stuck ? TXB_FAULT_STUCK : 0) |
                 (s->busy ? TXB_FAULT_BUSY : 0) |
                 (s->ready ? TXB_FAULT_READY : 0);
    id->bits_low = s->bits_low;
    id->bits_high = s->bits_high;
}

static bool txb_same_card(const TXBIdentity *a, const TXBIdentity *b)
{
    return a->model == b->model && a->base == b->base &&
           a->period_ns == b->period_ns && a->glitch_ns == b->glitch_ns &&
           a->ppi_ready == b->ppi_ready && a->faults == b->faults &&
           a->bits_low == b->bits_low && a->bits_high == b->bits_high;
}

/* The faults in the form of the property: stuck+busy+bit3=0, or none. */
static void txb_append_faults(GString *out, const TXBIdentity *id)
{
    static const char *const words[] = { "stuck", "busy", "ready" };
    size_t start = out->len;
    int i;

    for (i = 0; i < 3; i++) {
        if (id->faults & (1 << i)) {
            g_string_append_printf(out, "+%s", words[i]);
        }
    }
    for (i = 0; i < 8; i++) {
        if ((id->bits_low | id->bits_high) & (1 << i)) {
            g_string_append_printf(out, "+bit%d=%d", i,
                                   id->bits_high & (1 << i) ? 1 : 0);
        }
    }
    if (out->len == start) {
        g_string_append(out, "none");
    } else {
        g_string_erase(out, start, 1);
    }
}

/* The properties in which a and b differ, as property=value of a's. */
static void txb_append_differences(GString *out, const TXBIdentity *a,
                                   const TXBIdentity *b)
{
    size_t start = out->len;

    if (a->model != b->model) {
        g_string_append_printf(out, " model=%s", a->model < 3 ?
                               txb_model_names[a->model] : "?");
    }
    if (a->base != b->base) {
        g_string_append_printf(out, " base=0x%x", a->base);
    }
    if (a->period_ns != b->period_ns) {
        g_string_append_printf(out, " period=%" PRId64, a->period_ns / 1000);
        if (a->period_ns % 1000) {
            g_string_append_printf(out, ".%03" PRId64, a->period_ns % 1000);
            while (out->str[out->len - 1] == '0') {
                g_string_truncate(out, out->len - 1);
            }
        }
    }
    if (a->glitch_ns != b->glitch_ns) {
        g_string_append_printf(out, " glitch=%" PRIu32, a->glitch_ns);
    }
    if (a->ppi_ready != b->ppi_ready) {
        g_string_append_printf(out, " ppi=%s", a->ppi_ready ? "ready" : "cold");
    }
    if (a->faults != b->faults || a->bits_low != b->bits_low ||
        a->bits_high != b->bits_high) {
        g_string_append(out, " fault=");
        txb_append_faults(out, a);
    }
    g_string_erase(out, start, 1);
}

static int txb_pre_save(void *opaque)
{
    TXBCardState *s = opaque;

    txb_identity(s, &s->sent);
    return 0;
}

/* State saved by another card than this one is refused, whatever it holds:
 * its counter and registers would mean something else here. */
static int txb_post_load(void *opaque, int version_id)
{
    TXBCardState *s = opaque;
    TXBIdentity mine;
    g_autoptr(GString) why = NULL;

    txb_identity(s, &mine);
    if (txb_same_card(&mine, &s->sent)) {
        return 0;
    }
    why = g_string_new("txb-card: the incoming state is of another card (");
    txb_append_differences(why, &s->sent, &mine);
    g_string_append(why, "; this one has ");
    txb_append_differences(why, &mine, &s->sent);
    g_string_append(why, ")");
    error_report("%s", why->str);
    return -EINVAL;
}

static const VMStateDescription vmstate_txb_card = {
    .name = TYPE_TXB_CARD,
    .version_id = 2,
    .minimum_version_id = 2,
    .pre_save = txb_pre_save,
    .post_load = txb_post_load,
    .fields = (VMStateField[]) {
        VMSTATE_UINT8(sent.model, TXBCardState),
        VMSTATE_UINT16(sent.base, TXBCardState),
        VMSTATE_INT64(sent.period_ns, TXBCardState),
        VMSTATE_UINT32(sent.glitch_ns, TXBCardState),
        VMSTATE_BOOL(sent.ppi_ready, TXBCardState),
        VMSTATE_UINT8(sent.faults, TXBCardState),
        VMSTATE_UINT8(sent.bits_low, TXBCardState),
        VMSTATE_UINT8(sent.bits_high, TXBCardState),
        VMSTATE_BOOL(counting, TXBCardState),
        VMSTATE_INT64(origin, TXBCardState),
        VMSTATE_BOOL(reset_pending, TXBCardState),
        VMSTATE_UINT8(index, TXBCardState),
        VMSTATE_UINT8_ARRAY(registers, TXBCardState, 256),
        VMSTATE_UINT8(mode, TXBCardState),
        VMSTATE_END_OF_LIST()
    }
};

static Property txb_properties[] = {
    DEFINE_PROP_STRING("model", TXBCardState, model_name),
    DEFINE_PROP_UINT16("base", TXBCardState, base, 0x238),
    DEFINE_PROP_STRING("period", TXBCardState, period),
    DEFINE_PROP_UINT32("glitch", TXBCardState, glitch_ns, 1500),
    DEFINE_PROP_STRING("ppi", TXBCardState, ppi),
    DEFINE_PROP_STRING("fault", TXBCardState, fault),
    DEFINE_PROP_END_OF_LIST(),
};

static void txb_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->desc = "TXB card (counter, host interface, indexed registers)";
    dc->realize = txb_realize;
    dc->reset = txb_reset;
    dc->vmsd = &vmstate_txb_card;
    device_class_set_props(dc, txb_properties);
    object_class_property_set_description(klass, "model",
        "txb1, txb2 (the default) or txb3");
    object_class_property_set_description(klass, "base",
        "the first of the card's eight I/O ports");
    object_class_property_set_description(klass, "period",
        "the counter's step in microseconds (txb1: 242, txb2 and txb3: 238)");
    object_class_property_set_description(klass, "glitch",
        "reads this many ns after a counter step may come out torn");
    object_class_property_set_description(klass, "ppi",
        "txb1: cold (counts after the mode word 0x93, the default) or ready");
    object_class_property_set_description(klass, "fault",
        "stuck, busy, ready, bitN=0 or bitN=1; several joined by '+'");
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
}

static const TypeInfo txb_info = {
    .name          = TYPE_TXB_CARD,
    .parent        = TYPE_ISA_DEVICE,
    .instance_size = sizeof(TXBCardState),
    .class_init    = txb_class_init,
};

static void txb_register_types(void)
{
    type_register_static(&txb_info);
}

type_init(txb_register_types)
