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
 */

#include "qemu/osdep.h"
#include "libqtest.h"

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

static void test_refused(const void *data)
{
    const RefusedCase *c = data;

    if (g_test_subprocess()) {
        qtest_quit(start(c->devices));
        return;
    }
    g_test_trap_subprocess(NULL, 0, 0);
    g_test_trap_assert_failed();
    g_test_trap_assert_stderr(c->message);
}

int main(int argc, char **argv)
{
    char *path;
    size_t i;

    g_test_init(&argc, &argv, NULL);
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
    return g_test_run();
}
