// SPDX-License-Identifier: GPL-2.0
/*
 * Test bed for the button driver inside an emulated kernel: stands in for the
 * unit's board description, its SPI controller and its GPIO controller, and
 * simulates the button board behind them.
 *
 * - A GPIO chip at base 0 carries line 27, the board's interrupt line (high
 *   while any button is held), with an interrupt that fires on the edges the
 *   consumer asked for, and line 26, the board's chip select.
 * - An SPI controller, bus 1, whose chip select 0 is line 26 and whose device
 *   "quellon-buttons" shifts out the buttons latched at the last rising edge
 *   of the chip select, byte 0 first.
 * - debugfs files in quellon-testbed/ set the buttons and the line:
 *     buttons         held buttons; the line follows (high while any is held)
 *     line            the interrupt line alone (0 or 1)
 *     fail_transfers  1 makes every transfer fail with -EIO
 *     transfers       number of transfers served
 *   and, on x86-64, where the emulated kernel runs, reach into the consumer
 *   (the module quellon_buttons) through kprobes:
 *     probe_fault     "setup", "alloc_record", "alloc_input" or
 *                     "register_input": the consumer's next probe fails there
 *                     (spi_setup -EINVAL, its first kmalloc or
 *                     input_allocate_device NULL, input_register_device
 *                     -ENOSPC); "none" ends the fault and the count below
 *     outstanding     objects the consumer allocated (kmalloc,
 *                     input_allocate_device) and has not freed since the
 *                     fault was set
 *     bounce          write 1: when the consumer next queues its work with a
 *                     delay, the line falls and rises at once (two
 *                     interrupts) while that work waits; reads "armed",
 *                     "waiting", then "on time" or "early" after the next
 *                     transfer, early meaning before the delay ran out.
 *                     Hard interrupts only.
 *
 * Parameters: nested_irq (default 1) makes the interrupt a nested threaded
 * one, as behind an I2C expander, else it is a hard interrupt; busy holds
 * line 27 and its interrupt for the test bed itself, so a consumer cannot get
 * them; cs_gpio (default 1) wires the chip select to line 26, else the
 * controller drives it itself and the board has no chip-select GPIO.
 */
#include "testbed.h"

bool testbed_nested_irq = true;
module_param_named(nested_irq, testbed_nested_irq, bool, 0444);
MODULE_PARM_DESC(nested_irq, "Deliver the interrupt as a nested threaded one");

static bool busy;
module_param(busy, bool, 0444);
MODULE_PARM_DESC(busy, "Hold the interrupt line and its interrupt for the test bed");

static bool cs_gpio = true;
module_param(cs_gpio, bool, 0444);
MODULE_PARM_DESC(cs_gpio, "Wire the chip select to GPIO line 26 (else the controller drives it)");

struct testbed tb;

static struct gpiod_lookup_table testbed_cs_lookup = {
	.dev_id = "spi" __stringify(TESTBED_SPI_BUS),
	.table = {
		GPIO_LOOKUP_IDX(TESTBED_NAME, TESTBED_CS_LINE, "cs", 0, GPIO_ACTIVE_LOW),
		{ }
	},
};

static void testbed_fire_irq(void)
{
	if (testbed_nested_irq)
		handle_nested_irq(tb.irq);
	else
		generic_handle_irq_safe(tb.irq);
}

static void testbed_set_line(bool line)
{
	bool rising, falling;

	mutex_lock(&tb.lock);
	rising = line && !tb.line && (tb.irq_type & IRQ_TYPE_EDGE_RISING);
	falling = !line && tb.line && (tb.irq_type & IRQ_TYPE_EDGE_FALLING);
	tb.line = line;
	mutex_unlock(&tb.lock);

	if (rising || falling)
		testbed_fire_irq();
}

static int testbed_gpio_get(struct gpio_chip *chip, unsigned int offset)
{
	int value = 0;

	mutex_lock(&tb.lock);
	if (offset == TESTBED_IRQ_LINE)
		value = tb.line;
	else if (offset == TESTBED_CS_LINE)
		value = tb.cs;
	mutex_unlock(&tb.lock);
	return value;
}

/* The board latches the buttons on the rising edge of its chip select. */
static void testbed_chip_select(bool level)
{
	mutex_lock(&tb.lock);
	if (level && !tb.cs)
		tb.latched = tb.buttons;
	tb.cs = level;
	mutex_unlock(&tb.lock);
}

static void testbed_gpio_set(struct gpio_chip *chip, unsigned int offset, int value)
{
	if (offset == TESTBED_CS_LINE)
		testbed_chip_select(value);
}

static int testbed_gpio_get_direction(struct gpio_chip *chip, unsigned int offset)
{
	return offset == TESTBED_CS_LINE ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int testbed_gpio_direction_input(struct gpio_chip *chip, unsigned int offset)
{
	return offset == TESTBED_CS_LINE ? -EPERM : 0;
}

static int testbed_gpio_direction_output(struct gpio_chip *chip, unsigned int offset,
					 int value)
{
	if (offset != TESTBED_CS_LINE)
		return -EPERM;
	testbed_gpio_set(chip, offset, value);
	return 0;
}

static int testbed_gpio_to_irq(struct gpio_chip *chip, unsigned int offset)
{
	return offset == TESTBED_IRQ_LINE ? tb.irq : -ENXIO;
}

static void testbed_irq_noop(struct irq_data *d)
{
}

static int testbed_irq_set_type(struct irq_data *d, unsigned int type)
{
	mutex_lock(&tb.lock);
	tb.irq_type = type & IRQ_TYPE_SENSE_MASK;
	mutex_unlock(&tb.lock);
	return 0;
}

static struct irq_chip testbed_irq_chip = {
	.name = TESTBED_NAME,
	.irq_mask = testbed_irq_noop,
	.irq_unmask = testbed_irq_noop,
	.irq_set_type = testbed_irq_set_type,
};

static irqreturn_t testbed_hog_isr(int irq, void *dev_id)
{
	return IRQ_HANDLED;
}

/* Without a chip-select GPIO the SPI core has the controller drive the line. */
static void testbed_set_cs(struct spi_device *spi, bool level)
{
	testbed_chip_select(level);
}

static int testbed_setup(struct spi_device *spi)
{
	if (READ_ONCE(tb.fault) == FAULT_SETUP && atomic_cmpxchg(&tb.fault_pending, 1, 0))
		return -EINVAL;
	return 0;
}

static int testbed_transfer_one(struct spi_controller *ctlr, struct spi_device *spi,
				struct spi_transfer *xfer)
{
	u8 *rx = xfer->rx_buf;
	unsigned int i;
	bool fail;
	u32 frame;

	if (atomic_read(&tb.bounce) == BOUNCE_WAITING)
		atomic_set(&tb.bounce, time_before(jiffies, READ_ONCE(tb.bounce_due)) ?
			   BOUNCE_EARLY : BOUNCE_ON_TIME);

	mutex_lock(&tb.lock);
	fail = tb.fail_transfers;
	frame = tb.latched;
	if (!fail)
		tb.transfers++;
	mutex_unlock(&tb.lock);

	if (fail)
		return -EIO;
	for (i = 0; rx && i < xfer->len; i++)
		rx[i] = i < sizeof(frame) ? frame >> (8 * i) : 0;
	return 0;
}

static int testbed_buttons_get(void *unused, u64 *value)
{
	mutex_lock(&tb.lock);
	*value = tb.buttons;
	mutex_unlock(&tb.lock);
	return 0;
}

static int testbed_buttons_set(void *unused, u64 value)
{
	if (value > 0xffffff)
		return -EINVAL;
	mutex_lock(&tb.lock);
	tb.buttons = value;
	mutex_unlock(&tb.lock);
	testbed_set_line(value != 0);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(testbed_buttons_fops, testbed_buttons_get,
			 testbed_buttons_set, "0x%06llx\n");

static int testbed_line_get(void *unused, u64 *value)
{
	*value = testbed_gpio_get(&tb.chip, TESTBED_IRQ_LINE);
	return 0;
}

static int testbed_line_set(void *unused, u64 value)
{
	if (value > 1)
		return -EINVAL;
	testbed_set_line(value);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(testbed_line_fops, testbed_line_get, testbed_line_set, "%llu\n");


static int testbed_add_gpio(void)
{
	struct gpio_chip *chip = &tb.chip;
	int err;

	chip->label = TESTBED_NAME;
	chip->parent = &tb.pdev->dev;
	/* The driver asks for line 27 by its global number. */
	chip->base = 0;
	chip->ngpio = TESTBED_LINES;
	chip->can_sleep = true;
	chip->get = testbed_gpio_get;
	chip->set = testbed_gpio_set;
	chip->get_direction = testbed_gpio_get_direction;
	chip->direction_input = testbed_gpio_direction_input;
	chip->direction_output = testbed_gpio_direction_output;
	chip->to_irq = testbed_gpio_to_irq;
	err = gpiochip_add_data(chip, &tb);
	if (err)
		return err;
	tb.chip_added = true;

	/*
	 * Neither the chip nor the interrupt pins the module: the SPI core holds
	 * the chip select until the controller goes, which the exit does first.
	 */
	tb.irq = __irq_alloc_descs(-1, 0, 1, NUMA_NO_NODE, NULL, NULL);
	if (tb.irq < 0)
		return tb.irq;
	irq_set_chip_and_handler(tb.irq, &testbed_irq_chip, handle_simple_irq);
	irq_modify_status(tb.irq, IRQ_NOREQUEST | IRQ_NOAUTOEN, IRQ_NOPROBE);
	irq_set_nested_thread(tb.irq, testbed_nested_irq);
	return 0;
}

static int testbed_hog(void)
{
	int err;

	err = gpio_request_one(TESTBED_IRQ_LINE, GPIOF_IN, TESTBED_NAME);
	if (err)
		return err;
	tb.hog_gpio = true;
	err = request_any_context_irq(tb.irq, testbed_hog_isr, 0, TESTBED_NAME, &tb);
	if (err < 0)
		return err;
	tb.hog_irq = true;
	return 0;
}

static int testbed_add_spi(void)
{
	struct spi_board_info board = {
		.modalias = "quellon-buttons",
		.max_speed_hz = 1000000,
		.bus_num = TESTBED_SPI_BUS,
		.chip_select = 0,
		.mode = SPI_MODE_0,
	};
	struct spi_controller *ctlr;
	int err;

	if (cs_gpio) {
		gpiod_add_lookup_table(&testbed_cs_lookup);
		tb.lookup_added = true;
	}

	ctlr = spi_alloc_master(&tb.pdev->dev, 0);
	if (!ctlr)
		return -ENOMEM;
	ctlr->bus_num = TESTBED_SPI_BUS;
	ctlr->num_chipselect = 1;
	ctlr->mode_bits = SPI_CPOL | SPI_CPHA;
	ctlr->bits_per_word_mask = SPI_BPW_MASK(8);
	ctlr->use_gpio_descriptors = true;
	ctlr->set_cs = testbed_set_cs;
	ctlr->setup = testbed_setup;
	ctlr->transfer_one = testbed_transfer_one;
	err = spi_register_controller(ctlr);
	if (err) {
		spi_controller_put(ctlr);
		return err;
	}
	tb.ctlr = ctlr;

	if (!spi_new_device(ctlr, &board))
		return -ENODEV;
	return 0;
}

static void testbed_remove(void)
{
	debugfs_remove_recursive(tb.dir);
	testbed_remove_probes();
	if (tb.ctlr)
		spi_unregister_controller(tb.ctlr);
	if (tb.lookup_added)
		gpiod_remove_lookup_table(&testbed_cs_lookup);
	if (tb.hog_irq)
		free_irq(tb.irq, &tb);
	if (tb.hog_gpio)
		gpio_free(TESTBED_IRQ_LINE);
	if (tb.irq > 0)
		irq_free_desc(tb.irq);
	if (tb.chip_added)
		gpiochip_remove(&tb.chip);
	if (!IS_ERR_OR_NULL(tb.pdev))
		platform_device_unregister(tb.pdev);
}

static int __init testbed_init(void)
{
	int err;

	mutex_init(&tb.lock);
	mutex_init(&tb.fault_lock);
	tb.pdev = platform_device_register_simple(TESTBED_NAME, PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(tb.pdev))
		return PTR_ERR(tb.pdev);

	err = testbed_add_probes();
	if (!err)
		err = testbed_add_gpio();
	if (!err && busy)
		err = testbed_hog();
	if (!err)
		err = testbed_add_spi();
	if (err) {
		pr_err(TESTBED_NAME ": set-up failed: %d\n", err);
		testbed_remove();
		return err;
	}

	tb.dir = debugfs_create_dir(TESTBED_NAME, NULL);
	debugfs_create_file_unsafe("buttons", 0600, tb.dir, NULL, &testbed_buttons_fops);
	debugfs_create_file_unsafe("line", 0600, tb.dir, NULL, &testbed_line_fops);
	debugfs_create_bool("fail_transfers", 0600, tb.dir, &tb.fail_transfers);
	debugfs_create_u32("transfers", 0400, tb.dir, &tb.transfers);
	testbed_add_probe_files();
	pr_info(TESTBED_NAME ": ready, interrupt %d (%s)\n", tb.irq,
		testbed_nested_irq ? "nested" : "hard");
	return 0;
}

static void __exit testbed_exit(void)
{
	testbed_remove();
}

module_init(testbed_init);
module_exit(testbed_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Simulated button board, SPI and GPIO controllers for the Quellon button driver");
