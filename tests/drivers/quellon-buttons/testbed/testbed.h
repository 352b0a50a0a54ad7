/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The test bed's board state, shared by its board (testbed-board.c: the GPIO
 * and SPI controllers and the button board behind them) and, on x86-64, its
 * fault injection into the consumer (testbed-faults.c).
 */
#ifndef QUELLON_TESTBED_H
#define QUELLON_TESTBED_H

#include <linux/debugfs.h>
#include <linux/gpio.h>
#include <linux/gpio/driver.h>
#include <linux/gpio/machine.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/jiffies.h>
#include <linux/kprobes.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/spi/spi.h>

#define TESTBED_NAME "quellon-testbed"
#define TESTBED_LINES 32
#define TESTBED_IRQ_LINE 27
#define TESTBED_CS_LINE 26
#define TESTBED_SPI_BUS 1

#define TESTBED_CONSUMER "quellon_buttons"

/* Module parameter: the interrupt is a nested threaded one. */
extern bool testbed_nested_irq;

enum testbed_fault {
	FAULT_NONE,
	FAULT_SETUP,
	FAULT_ALLOC_RECORD,
	FAULT_ALLOC_INPUT,
	FAULT_REGISTER_INPUT,
};

enum testbed_bounce {
	BOUNCE_IDLE,
	BOUNCE_ARMED,
	BOUNCE_WAITING,
	BOUNCE_ON_TIME,
	BOUNCE_EARLY,
};

struct testbed {
	struct platform_device *pdev;
	struct gpio_chip chip;
	struct spi_controller *ctlr;
	struct dentry *dir;
	int irq;
	bool chip_added;
	bool lookup_added;
	bool hog_gpio;
	bool hog_irq;

	struct mutex lock; /* guards the board state below */
	u32 buttons;
	u32 latched;
	bool line;
	bool cs;
	unsigned int irq_type;

	bool fail_transfers;
	u32 transfers;

	/* Written by the debugfs files, read by the probes' handlers. */
	struct mutex fault_lock; /* serialises setting a fault and switching the probes */
	int fault;
	atomic_t fault_pending;
	atomic_t outstanding;
	struct module *consumer; /* the consumer while it is loaded */
	bool module_nb;
	bool fault_probes;
	atomic_t bounce;
	unsigned long bounce_due;
	bool bounce_probe;
};

extern struct testbed tb;

#ifdef CONFIG_X86_64
/* Probes on what the consumer calls, and their debugfs files. */
int testbed_add_probes(void);
void testbed_remove_probes(void);
void testbed_add_probe_files(void);
#else
static inline int testbed_add_probes(void)
{
	return 0;
}

static inline void testbed_remove_probes(void)
{
}

static inline void testbed_add_probe_files(void)
{
}
#endif /* CONFIG_X86_64 */

#endif /* QUELLON_TESTBED_H */
