/*
 * QTest testcase for the TXB card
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
 * Under qtest the virtual clock moves only when the test moves it, so every
 * reading below is taken at a known time: a card's counter shows 0 at the
 * machine's reset (time 0) and steps once per period.  Default glitch: the
 * reads within 1500 ns after a step may come out torn.
 *
 * A refusal is checked on the QEMU that refuses: it exits with status 1 and
 * says why in one line on its standard error.
 */

#include "qemu/osdep.h"
#include "libqtest.h"
#include "qapi/qmp/qdict.h"

#define BASE        0x238
#define GLITCH_NS   1500
#define TXB2_NS     238000
#define TXB1_NS     242000

static QTestState *start(const char *devices)
{
    return qtest_initf("-machine pc -nodefaults %s", devices);
}

static uint8_t counter_at(QTestState *qts, uint16_t base, int64_t ns)
{
    qtest_clock_set(qts, ns);
    return qtest_inb(qts, base + 5);
}

static uint8_t status(QTestState *qts, uint16_t base)
{
    return qtest_inb(qts, base + 2);
}

static void card_reset(QTestState *qts, uint16_t base)
{
    qtest_outb(qts, base, 0);
    qtest_outb(qts, base, 0);
    qtest_outb(qts, base, 0);
}

/* The counter's step: the value k holds from k periods (once settled) to
 * just before k + 1, and wraps from 255 to 0. */
typedef struct {
    const char *device;
    int64_t period_ns;
} StepCase;

static const StepCase step_cases[] = {
    { "-device txb-card", TXB2_NS },
    { "-device txb-card,model=txb2", TXB2_NS },
    { "-device txb-card,model=txb3", TXB2_NS },
    { "-device txb-card,model=txb1,ppi=ready", TXB1_NS },
    { "-device txb-card,period=235.62", 235620 },
    { "-device txb-card,model=txb1,ppi=ready,period=250", 250000 },
    { "-device txb-card,period=0.5,glitch=0", 500 },
};

static void test_counter_step(const void *data)
{
    const StepCase *c = data;
    QTestState *qts = start(c->device);
    int64_t k;

    g_assert_cmpuint(counter_at(qts, BASE, 0), ==, 0);
    for (k = 0; k < 600; k++) {
        int64_t begin = k * c->period_ns;
        if (k > 0 && c->period_ns > GLITCH_NS) {
            begin += GLITCH_NS;
        }
        g_assert_cmpuint(counter_at(qts, BASE, begin), ==, k & 0xFF);
        g_assert_cmpuint(counter_at(qts, BASE, (k + 1) * c->period_ns - 1), ==,
                         k & 0xFF);
    }
    qtest_quit(qts);
}

/* Reads soon after a step: every bit is the old value's or the new one's,
 * some reads are neither value whole, and the read at the window's end is
 * the new value. */
static void check_glitch(const char *device, int64_t glitch_ns)
{
    QTestState *qts = start(device);
    int torn = 0;
    int64_t k, t;

    for (k = 1; k <= 256; k++) {
        uint8_t old = k - 1, new = k, v;
        for (t = 0; t < glitch_ns; t += glitch_ns / 4) {
            v = counter_at(qts, BASE, k * TXB2_NS + t);
            g_assert_cmpuint((v ^ old) & (v ^ new), ==, 0);
            torn += v != old && v != new;
        }
        g_assert_cmpuint(counter_at(qts, BASE, k * TXB2_NS + glitch_ns), ==,
                         new);
    }
    g_assert_cmpint(torn, >, 0);
    qtest_quit(qts);
}

static void test_glitch_default(void)
{
    check_glitch("-device txb-card", GLITCH_NS);
}

static void test_glitch_wide(void)
{
    check_glitch("-device txb-card,glitch=20000", 20000);
}

static void test_glitch_none(void)
{
    QTestState *qts = start("-device txb-card,glitch=0");
    int64_t k;

    for (k = 0; k < 300; k++) {
        g_assert_cmpuint(counter_at(qts, BASE, k * TXB2_NS), ==, k & 0xFF);
    }
    qtest_quit(qts);
}

/* A TXB-2 or TXB-3: ready at power-on; after a reset not ready until the
 * base port is read (0x00); the counter runs on through it all. */
static void test_reset_ready_txb23(const void *data)
{
    QTestState *qts = start(data);

    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    qtest_clock_set(qts, 10 * TXB2_NS + GLITCH_NS);
    card_reset(qts, BASE);
    g_assert_cmpuint(status(qts, BASE), ==, 0x08);
    g_assert_cmpuint(status(qts, BASE), ==, 0x08);
    qtest_outb(qts, BASE + 1, 0x00);  /* a control byte changes nothing */
    g_assert_cmpuint(status(qts, BASE), ==, 0x08);
    g_assert_cmpuint(qtest_inb(qts, BASE + 5), ==, 10);
    g_assert_cmpuint(qtest_inb(qts, BASE), ==, 0x00);
    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    qtest_outb(qts, BASE, 0);         /* one write is a reset too */
    g_assert_cmpuint(status(qts, BASE), ==, 0x08);
    qtest_inb(qts, BASE);
    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    g_assert_cmpuint(counter_at(qts, BASE, 20 * TXB2_NS + GLITCH_NS), ==, 20);
    qtest_quit(qts);
}

/* A TXB-1 is ready at once and after a reset. */
static void test_reset_ready_txb1(const void *data)
{
    QTestState *qts = start(data);

    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    card_reset(qts, BASE);
    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    g_assert_cmpuint(qtest_inb(qts, BASE), ==, 0x00);
    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    qtest_quit(qts);
}

/* A cold TXB-1 stands at 0 until the mode word 0x93 reaches b+7, then counts
 * from that moment; another mode word does not restart it. */
static void test_txb1_cold(const void *data)
{
    QTestState *qts = start(data);
    const int64_t t0 = 5 * TXB1_NS + 1234;
    int64_t k;

    for (k = 0; k < 5; k++) {
        g_assert_cmpuint(counter_at(qts, BASE, k * TXB1_NS + 777), ==, 0);
    }
    qtest_outb(qts, BASE + 7, 0x92);
    g_assert_cmpuint(counter_at(qts, BASE, t0 - 1), ==, 0);
    qtest_outb(qts, BASE + 7, 0x93);
    for (k = 0; k < 300; k++) {
        g_assert_cmpuint(counter_at(qts, BASE, t0 + k * TXB1_NS + GLITCH_NS),
                         ==, k & 0xFF);
        if (k == 100) {
            qtest_outb(qts, BASE + 7, 0x93);
        }
    }
    qtest_quit(qts);
}

/* 256 byte registers behind index (b+2) and data (b+3), 0 at power-on;
 * status bit 2 is bit 7 of the selected register, bit 3 keeps its own. */
static void test_registers(void)
{
    QTestState *qts = start("-device txb-card");
    int i;

    for (i = 0; i < 256; i++) {
        qtest_outb(qts, BASE + 2, i);
        g_assert_cmpuint(qtest_inb(qts, BASE + 3), ==, 0);
    }
    for (i = 0; i < 256; i++) {
        qtest_outb(qts, BASE + 2, i);
        qtest_outb(qts, BASE + 3, (i * 37 + 11) & 0xFF);
    }
    card_reset(qts, BASE);
    for (i = 255; i >= 0; i--) {
        uint8_t v = (i * 37 + 11) & 0xFF;
        qtest_outb(qts, BASE + 2, i);
        g_assert_cmpuint(qtest_inb(qts, BASE + 3), ==, v);
        g_assert_cmpuint(status(qts, BASE), ==, 0x08 | (v & 0x80 ? 0x04 : 0));
    }
    qtest_inb(qts, BASE);
    qtest_outb(qts, BASE + 2, 0x10);
    qtest_outb(qts, BASE + 3, 0x80);
    g_assert_cmpuint(status(qts, BASE), ==, 0x04);
    qtest_outb(qts, BASE + 3, 0x7F);
    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    qtest_quit(qts);
}

/* b+1, b+4, b+6 and b+7 read 0xFF; writes to b+4, b+5 and b+6 are lost;
 * the ports either side of the card's eight are not its. */
static void test_other_ports(void)
{
    QTestState *qts = start("-device txb-card");

    qtest_outb(qts, BASE + 2, 0);
    qtest_outb(qts, BASE + 3, 0x5A);
    qtest_outb(qts, BASE + 4, 0x11);
    qtest_outb(qts, BASE + 5, 0x22);
    qtest_outb(qts, BASE + 6, 0x33);
    g_assert_cmpuint(qtest_inb(qts, BASE + 1), ==, 0xFF);
    g_assert_cmpuint(qtest_inb(qts, BASE + 4), ==, 0xFF);
    g_assert_cmpuint(qtest_inb(qts, BASE + 6), ==, 0xFF);
    g_assert_cmpuint(qtest_inb(qts, BASE + 7), ==, 0xFF);
    g_assert_cmpuint(qtest_inb(qts, BASE + 3), ==, 0x5A);
    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    g_assert_cmpuint(counter_at(qts, BASE, 3 * TXB2_NS + GLITCH_NS), ==, 3);
    g_assert_cmpuint(qtest_inb(qts, BASE - 1), ==, 0xFF);
    g_assert_cmpuint(qtest_inb(qts, BASE + 8), ==, 0xFF);
    qtest_quit(qts);
}

/* A machine reset powers the card on afresh. */
static void test_machine_reset(void)
{
    QTestState *qts = start("-device txb-card,model=txb1");

    qtest_outb(qts, BASE + 7, 0x93);
    qtest_outb(qts, BASE + 2, 7);
    qtest_outb(qts, BASE + 3, 0xC3);
    g_assert_cmpuint(counter_at(qts, BASE, 4 * TXB1_NS + GLITCH_NS), ==, 4);
    qtest_qmp_assert_success(qts, "{ 'execute': 'system_reset' }");
    qtest_qmp_eventwait(qts, "RESET");
    g_assert_cmpuint(counter_at(qts, BASE, 40 * TXB1_NS), ==, 0);
    g_assert_cmpuint(qtest_inb(qts, BASE + 3), ==, 0);
    qtest_outb(qts, BASE + 2, 7);
    g_assert_cmpuint(qtest_inb(qts, BASE + 3), ==, 0);
    qtest_quit(qts);
}

/* fault=stuck: the counter never moves, on a TXB-2 and on a TXB-1 given its
 * mode word. */
static void test_fault_stuck(const void *data)
{
    QTestState *qts = start(data);
    int64_t k;

    qtest_outb(qts, BASE + 7, 0x93);
    for (k = 0; k < 20; k++) {
        g_assert_cmpuint(counter_at(qts, BASE, k * TXB2_NS + GLITCH_NS), ==, 0);
    }
    qtest_quit(qts);
}

/* fault=bitN=0|1: those bits read stuck, the others count. */
typedef struct {
    const char *device;
    uint8_t low, high;
} BitsCase;

static const BitsCase bits_cases[] = {
    { "-device txb-card,fault=bit0=0", 0x01, 0x00 },
    { "-device txb-card,fault=bit3=1", 0x00, 0x08 },
    { "-device txb-card,fault=bit7=0", 0x80, 0x00 },
    { "-device txb-card,fault=bit7=0+bit5=1+bit1=1", 0x80, 0x22 },
};

static void test_fault_bits(const void *data)
{
    const BitsCase *c = data;
    QTestState *qts = start(c->device);
    int64_t k;

    for (k = 0; k < 512; k++) {
        g_assert_cmpuint(counter_at(qts, BASE, k * TXB2_NS + GLITCH_NS), ==,
                         ((k & 0xFF) & ~c->low) | c->high);
    }
    qtest_quit(qts);
}

/* fault=busy: status bit 3 always set, whatever the host does. */
static void test_fault_busy(const void *data)
{
    QTestState *qts = start(data);

    g_assert_cmpuint(status(qts, BASE) & 0x08, ==, 0x08);
    card_reset(qts, BASE);
    g_assert_cmpuint(qtest_inb(qts, BASE), ==, 0x00);
    g_assert_cmpuint(status(qts, BASE) & 0x08, ==, 0x08);
    g_assert_cmpuint(counter_at(qts, BASE, 2 * TXB2_NS + GLITCH_NS), ==, 2);
    qtest_quit(qts);
}

/* fault=ready: status bit 3 always clear, even after a reset. */
static void test_fault_ready(const void *data)
{
    QTestState *qts = start(data);

    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    card_reset(qts, BASE);
    g_assert_cmpuint(status(qts, BASE), ==, 0x00);
    qtest_outb(qts, BASE + 2, 3);
    qtest_outb(qts, BASE + 3, 0x80);
    g_assert_cmpuint(status(qts, BASE), ==, 0x04);
    g_assert_cmpuint(counter_at(qts, BASE, 2 * TXB2_NS + GLITCH_NS), ==, 2);
    qtest_quit(qts);
}

/* Two cards at once: each keeps its own counter, status and registers. */
static void test_two_cards(void)
{
    QTestState *qts = start("-device txb-card,model=txb2 "
                            "-device txb-card,model=txb1,ppi=ready,base=0x2d8");
    const int64_t t = 1000 * TXB2_NS + GLITCH_NS;

    qtest_clock_set(qts, t);
    g_assert_cmpuint(qtest_inb(qts, 0x238 + 5), ==, 1000 & 0xFF);
    g_assert_cmpuint(qtest_inb(qts, 0x2D8 + 5), ==, (t / TXB1_NS) & 0xFF);
    card_reset(qts, 0x238);
    card_reset(qts, 0x2D8);
    g_assert_cmpuint(status(qts, 0x238), ==, 0x08);
    g_assert_cmpuint(status(qts, 0x2D8), ==, 0x00);
    qtest_outb(qts, 0x238 + 2, 9);
    qtest_outb(qts, 0x238 + 3, 0xAA);
    qtest_outb(qts, 0x2D8 + 2, 9);
    g_assert_cmpuint(qtest_inb(qts, 0x2D8 + 3), ==, 0);
    g_assert_cmpuint(qtest_inb(qts, 0x238 + 3), ==, 0xAA);
    qtest_quit(qts);
}

/* Properties that make no card are refused, and QEMU says why. */
typedef struct {
    const char *devices;
    const char *message;
} RefusedCase;

static const RefusedCase refused_cases[] = {
    { "-device txb-card,model=txb4", "*unknown model 'txb4'*" },
    { "-device txb-card,period=0", "*bad period '0'*" },
    { "-device txb-card,period=238.0001", "*bad period*" },
    { "-device txb-card,period=2x", "*bad period*" },
    { "-device txb-card,ppi=ready", "*ppi applies to model=txb1 only*" },
    { "-device txb-card,model=txb1,ppi=warm", "*bad ppi 'warm'*" },
    { "-device txb-card,fault=slow", "*unknown fault 'slow'*" },
    { "-device txb-card,fault=bit8=0", "*unknown fault 'bit8=0'*" },
    { "-device txb-card,fault=bit2=0+bit2=1", "*contradicts*" },
    { "-device txb-card,fault=busy+ready", "*contradict*" },
    { "-device txb-card,base=0xfffc", "*would pass 0xFFFF*" },
    { "-device txb-card -device txb-card,base=0x23c", "*port 0x23c is taken*" },
};

/* QEMU started with `args` and the machine built: it exits with status 1
 * and one line on its standard error that matches `message`.  Its QMP
 * monitor, on its standard input, is told to quit once the machine is
 * built (the monitor is served only from then on), so a QEMU that wrongly
 * accepts `args` quits with status 0 rather than running on. */
static void assert_refused_in_one_line(const char *args, const char *message)
{
    g_autofree char *command = g_strdup_printf(
        "%s -display none -S -accel qtest -qmp stdio %s",
        g_getenv("QTEST_QEMU_BINARY"), args);
    const char quit[] = "{ 'execute': 'qmp_capabilities' }\n"
                        "{ 'execute': 'quit' }\n";
    g_auto(GStrv) argv = NULL;
    g_autoptr(GError) error = NULL;
    g_autoptr(GString) err = g_string_new("");
    g_autofree char *escaped = NULL;
    GPid pid;
    int in, out, status;
    char buf[512];
    ssize_t n;

    g_assert(g_getenv("QTEST_QEMU_BINARY"));
    g_assert(g_shell_parse_argv(command, NULL, &argv, &error));
    g_test_message("starting QEMU: %s", command);
    g_assert(g_spawn_async_with_pipes(NULL, argv, NULL,
                                      G_SPAWN_DO_NOT_REAP_CHILD |
                                      G_SPAWN_STDOUT_TO_DEV_NULL,
                                      NULL, NULL, &pid, &in, NULL, &out,
                                      &error));
    /* A QEMU that has already refused makes this write fail (SIGPIPE is
     * ignored): that is fine. */
    n = write(in, quit, sizeof(quit) - 1);
    (void)n;
    close(in);
    while ((n = read(out, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            g_string_append_len(err, buf, n);
        }
    }
    close(out);
    g_assert_cmpint(waitpid(pid, &status, 0), ==, pid);
    g_spawn_close_pid(pid);
    escaped = g_strescape(err->str, NULL);
    g_test_message("QEMU's standard error: \"%s\"", escaped);
    g_assert_true(WIFEXITED(status));
    g_assert_cmpint(WEXITSTATUS(status), ==, 1);
    g_assert_true(g_pattern_match_simple(message, err->str));
    g_assert_nonnull(strchr(err->str, '\n'));
    g_assert_cmpstr(strchr(err->str, '\n') + 1, ==, "");
}

static void test_refused(const void *data)
{
    const RefusedCase *c = data;
    g_autofree char *args = g_strdup_printf("-machine pc -nodefaults %s",
                                            c->devices);

    assert_refused_in_one_line(args, c->message);
}

/* Another device on the card's ports, created before the card or after it
 * (a later device's ports silently took the card's).  The card's ports are
 * 0x238 to 0x23F: a serial port's eight at 0x231 overlap them at 0x238 only,
 * at 0x23F at 0x23F only; at 0x230 and 0x240 they are next to them. */
typedef struct {
    const char *other;
    const char *message;    /* NULL: both are accepted */
} ClashCase;

static const ClashCase clash_cases[] = {
    { "-device isa-serial,iobase=0x238",
      "*: txb-card: port 0x238 is taken by 'serial' (isa-serial)\n" },
    { "-device isa-serial,iobase=0x231",
      "*: txb-card: port 0x238 is taken by 'serial' (isa-serial)\n" },
    { "-device isa-serial,iobase=0x23f",
      "*: txb-card: port 0x23f is taken by 'serial' (isa-serial)\n" },
    { "-device isa-serial,iobase=0x230", NULL },
    { "-device isa-serial,iobase=0x240", NULL },
    { "-device txb-card,base=0x23c", "*: txb-card: port 0x23c is taken by "
      "'txb-card'\n" },
    { "-device txb-card,base=0x231", "*: txb-card: port 0x238 is taken by "
      "'txb-card'\n" },
    { "-device txb-card,base=0x230", NULL },
    { "-device txb-card,base=0x240", NULL },
};

typedef struct {
    const ClashCase *clash;
    bool card_first;
} ClashOrder;

static ClashOrder clash_orders[2 * G_N_ELEMENTS(clash_cases)];

static void test_clash(const void *data)
{
    const ClashOrder *o = data;
    g_autofree char *args = g_strdup_printf(
        "-machine pc -nodefaults %s %s %s",
        o->card_first ? "-device txb-card" : o->clash->other,
        o->card_first ? o->clash->other : "",
        o->card_first ? "" : "-device txb-card");
    QTestState *qts;

    if (o->clash->message) {
        assert_refused_in_one_line(args, o->clash->message);
        return;
    }
    /* Side by side: every one of the card's ports is the card's. */
    qts = qtest_init(args);
    g_assert_cmpuint(qtest_inb(qts, BASE), ==, 0x00);
    g_assert_cmpuint(qtest_inb(qts, BASE + 1), ==, 0xFF);
    qtest_outb(qts, BASE + 2, 0x41);
    qtest_outb(qts, BASE + 3, 0x9C);
    g_assert_cmpuint(status(qts, BASE), ==, 0x04);
    g_assert_cmpuint(qtest_inb(qts, BASE + 3), ==, 0x9C);
    g_assert_cmpuint(qtest_inb(qts, BASE + 4), ==, 0xFF);
    g_assert_cmpuint(counter_at(qts, BASE, 9 * TXB2_NS + GLITCH_NS), ==, 9);
    g_assert_cmpuint(qtest_inb(qts, BASE + 6), ==, 0xFF);
    g_assert_cmpuint(qtest_inb(qts, BASE + 7), ==, 0xFF);
    qtest_quit(qts);
}

/* Migration through a file: the source's state saved with `migrate` to
 * exec:cat, loaded by a QEMU started with -incoming defer.  Both have
 * little memory, for a short stream. */
#define MIGRATING_PC "-machine pc -nodefaults -m 16"

static void save_state(QTestState *from, const char *file)
{
    g_autofree char *uri = g_strdup_printf("exec:cat > %s", file);
    QDict *rsp, *ret;
    const char *state;

    qtest_qmp_assert_success(from, "{ 'execute': 'migrate',"
                             "  'arguments': { 'uri': %s } }", uri);
    for (;;) {
        rsp = qtest_qmp(from, "{ 'execute': 'query-migrate' }");
        ret = qdict_get_qdict(rsp, "return");
        state = qdict_get_try_str(ret, "status");
        g_assert(state);
        g_assert_cmpstr(state, !=, "failed");
        if (!strcmp(state, "completed")) {
            qobject_unref(rsp);
            return;
        }
        qobject_unref(rsp);
        g_usleep(10 * 1000);
    }
}

static QTestState *start_loading(const char *devices, const char *file)
{
    g_autofree char *uri = g_strdup_printf("exec:cat %s", file);
    QTestState *to = qtest_initf(MIGRATING_PC " %s -incoming defer", devices);

    qtest_qmp_assert_success(to, "{ 'execute': 'migrate-incoming',"
                             "  'arguments': { 'uri': %s } }", uri);
    return to;
}

static char *state_file(void)
{
    return g_strdup_printf("%s/txb-card-test-%d.state", g_get_tmp_dir(),
                           (int)getpid());
}

/* Two cards mid-use move to a QEMU with the same two cards (their faults
 * given in another order) and carry on: a TXB-2 in its reset's not-ready,
 * a TXB-1 started by its mode word, registers and index. */
static void test_migration_accepted(void)
{
    const char *source =
        "-device txb-card "
        "-device txb-card,model=txb1,base=0x2d8,fault=bit6=0+bit0=1";
    const char *destination =
        "-device txb-card "
        "-device txb-card,model=txb1,base=0x2d8,fault=bit0=1+bit6=0";
    const int64_t start = 7 * TXB1_NS + 4321, later = 3000 * TXB1_NS;
    g_autofree char *file = state_file();
    QTestState *from, *to;
    int64_t steps;

    from = qtest_initf(MIGRATING_PC " %s", source);
    qtest_clock_set(from, start);
    qtest_outb(from, 0x2D8 + 7, 0x93);
    qtest_outb(from, 0x2D8 + 2, 0x21);
    qtest_outb(from, 0x2D8 + 3, 0xB7);
    qtest_outb(from, BASE + 2, 0x05);
    qtest_outb(from, BASE + 3, 0x3C);
    card_reset(from, BASE);
    qtest_clock_set(from, start + 100 * TXB1_NS + GLITCH_NS);
    g_assert_cmpuint(qtest_inb(from, 0x2D8 + 5), ==, (100 & ~0x40) | 0x01);
    save_state(from, file);
    qtest_quit(from);

    to = start_loading(destination, file);
    qtest_qmp_eventwait(to, "RESUME");
    qtest_clock_set(to, later);
    steps = (later - start) / TXB1_NS;
    g_assert_cmpuint(qtest_inb(to, 0x2D8 + 5), ==,
                     ((steps & 0xFF) & ~0x40) | 0x01);
    g_assert_cmpuint(status(to, 0x2D8), ==, 0x04);
    g_assert_cmpuint(qtest_inb(to, 0x2D8 + 3), ==, 0xB7);
    g_assert_cmpuint(status(to, BASE), ==, 0x08);
    g_assert_cmpuint(qtest_inb(to, BASE + 3), ==, 0x3C);
    g_assert_cmpuint(qtest_inb(to, BASE), ==, 0x00);
    g_assert_cmpuint(status(to, BASE), ==, 0x00);
    g_assert_cmpuint(qtest_inb(to, BASE + 5), ==, (later / TXB2_NS) & 0xFF);
    qtest_quit(to);
    unlink(file);
}

/* State loaded into a card that is not the one that saved it is refused:
 * QEMU's load fails, with one line of the card's that names the
 * properties that differ, and QEMU exits with status 1. */
typedef struct {
    const char *source;
    const char *destination;
    const char *message;
} MigrationCase;

static const MigrationCase migration_refused_cases[] = {
    { "-device txb-card", "-device txb-card,fault=stuck",
      "*: txb-card: the incoming state is of another card "
      "(fault=none; this one has fault=stuck)\n*" },
    { "-device txb-card,fault=bit3=0", "-device txb-card,fault=bit3=1",
      "*: txb-card: the incoming state is of another card "
      "(fault=bit3=0; this one has fault=bit3=1)\n*" },
    { "-device txb-card,model=txb1", "-device txb-card,model=txb1,base=0x2d8",
      "*: txb-card: the incoming state is of another card "
      "(base=0x238; this one has base=0x2d8)\n*" },
    { "-device txb-card,model=txb1", "-device txb-card,base=0x2d8",
      "*: txb-card: the incoming state is of another card (model=txb1 "
      "base=0x238 period=242; this one has model=txb2 base=0x2d8 "
      "period=238)\n*" },
    { "-device txb-card,model=txb3", "-device txb-card",
      "*: txb-card: the incoming state is of another card "
      "(model=txb3; this one has model=txb2)\n*" },
    { "-device txb-card,period=235.62", "-device txb-card",
      "*: txb-card: the incoming state is of another card "
      "(period=235.62; this one has period=238)\n*" },
    { "-device txb-card,model=txb1,ppi=ready",
      "-device txb-card,model=txb1,ppi=cold",
      "*: txb-card: the incoming state is of another card "
      "(ppi=ready; this one has ppi=cold)\n*" },
    /* The states go to the cards in the order the cards were made. */
    { "-device txb-card -device txb-card,base=0x2d8",
      "-device txb-card,base=0x2d8 -device txb-card",
      "*: txb-card: the incoming state is of another card "
      "(base=0x238; this one has base=0x2d8)\n*" },
};

static void test_migration_refused(const void *data)
{
    const MigrationCase *c = data;
    g_autofree char *file = NULL;
    QTestState *from, *to;

    /* The destination exits with status 1 (libqtest aborts on any other
     * status); a destination that wrongly takes the state runs on until
     * the subprocess's timeout. */
    if (g_test_subprocess()) {
        file = g_strdup(g_getenv("TXB_CARD_TEST_STATE"));
        to = start_loading(c->destination, file);
        qtest_set_expected_status(to, 1);
        qtest_wait_qemu(to);
        return;
    }
    file = state_file();
    from = qtest_initf(MIGRATING_PC " %s", c->source);
    qtest_outb(from, BASE + 2, 0x11);
    qtest_outb(from, BASE + 3, 0x22);
    save_state(from, file);
    qtest_quit(from);
    g_setenv("TXB_CARD_TEST_STATE", file, true);
    g_test_trap_subprocess(NULL, 120 * G_USEC_PER_SEC, 0);
    unlink(file);
    g_test_trap_assert_passed();
    g_test_trap_assert_stderr(c->message);
}

int main(int argc, char **argv)
{
    char *path;
    size_t i;

    g_test_init(&argc, &argv, NULL);
    signal(SIGPIPE, SIG_IGN);
    for (i = 0; i < G_N_ELEMENTS(step_cases); i++) {
        path = g_strdup_printf("/txb-card/counter/step/%zu", i);
        qtest_add_data_func(path, &step_cases[i], test_counter_step);
        g_free(path);
    }
    qtest_add_func("/txb-card/counter/glitch/default", test_glitch_default);
    qtest_add_func("/txb-card/counter/glitch/wide", test_glitch_wide);
    qtest_add_func("/txb-card/counter/glitch/none", test_glitch_none);
    qtest_add_data_func("/txb-card/ready/txb2", "-device txb-card,model=txb2",
                        test_reset_ready_txb23);
    qtest_add_data_func("/txb-card/ready/txb3", "-device txb-card,model=txb3",
                        test_reset_ready_txb23);
    qtest_add_data_func("/txb-card/ready/txb1-cold",
                        "-device txb-card,model=txb1", test_reset_ready_txb1);
    qtest_add_data_func("/txb-card/ready/txb1-ready",
                        "-device txb-card,model=txb1,ppi=ready",
                        test_reset_ready_txb1);
    qtest_add_data_func("/txb-card/txb1/cold", "-device txb-card,model=txb1",
                        test_txb1_cold);
    qtest_add_data_func("/txb-card/txb1/cold-explicit",
                        "-device txb-card,model=txb1,ppi=cold", test_txb1_cold);
    qtest_add_func("/txb-card/registers", test_registers);
    qtest_add_func("/txb-card/other-ports", test_other_ports);
    qtest_add_func("/txb-card/machine-reset", test_machine_reset);
    qtest_add_data_func("/txb-card/fault/stuck/txb2",
                        "-device txb-card,fault=stuck", test_fault_stuck);
    qtest_add_data_func("/txb-card/fault/stuck/txb1",
                        "-device txb-card,model=txb1,fault=stuck",
                        test_fault_stuck);
    for (i = 0; i < G_N_ELEMENTS(bits_cases); i++) {
        path = g_strdup_printf("/txb-card/fault/bits/%zu", i);
        qtest_add_data_func(path, &bits_cases[i], test_fault_bits);
        g_free(path);
    }
    qtest_add_data_func("/txb-card/fault/busy/txb2",
                        "-device txb-card,fault=busy", test_fault_busy);
    qtest_add_data_func("/txb-card/fault/busy/txb1",
                        "-device txb-card,model=txb1,ppi=ready,period=238,"
                        "fault=busy",
                        test_fault_busy);
    qtest_add_data_func("/txb-card/fault/ready/txb2",
                        "-device txb-card,fault=ready", test_fault_ready);
    qtest_add_data_func("/txb-card/fault/ready/txb3",
                        "-device txb-card,model=txb3,fault=ready",
                        test_fault_ready);
    qtest_add_func("/txb-card/two-cards", test_two_cards);
    for (i = 0; i < G_N_ELEMENTS(refused_cases); i++) {
        path = g_strdup_printf("/txb-card/refused/%zu", i);
        qtest_add_data_func(path, &refused_cases[i], test_refused);
        g_free(path);
    }
    for (i = 0; i < G_N_ELEMENTS(clash_orders); i++) {
        clash_orders[i].clash = &clash_cases[i / 2];
        clash_orders[i].card_first = i % 2 == 0;
        path = g_strdup_printf("/txb-card/clash/%zu-%s", i / 2,
                               i % 2 == 0 ? "card-first" : "card-last");
        qtest_add_data_func(path, &clash_orders[i], test_clash);
        g_free(path);
    }
    qtest_add_func("/txb-card/migration/accepted", test_migration_accepted);
    for (i = 0; i < G_N_ELEMENTS(migration_refused_cases); i++) {
        path = g_strdup_printf("/txb-card/migration/refused-%zu", i);
        qtest_add_data_func(path, &migration_refused_cases[i],
                            test_migration_refused);
        g_free(path);
    }
    return g_test_run();
}
