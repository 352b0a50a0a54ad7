// SPDX-License-Identifier: GPL-2.0
/*
 * Front-panel buttons of the Quellon 8416.
 *
 * The button board is an SPI device that shifts out a 3-byte frame, one bit
 * per button, and drives GPIO 27 high while a button is held; both edges of
 * that line interrupt. Each interrupt reads the frame and reports every
 * button that went down or up as a key of an input device; while the line
 * stays high the board is read again every 50 ms. The input layer repeats
 * held keys itself.
 */
#include <linux/delay.h>
#include <linux/gpio.h>
#include <linux/gpio/consumer.h>
#include <linux/input.h>
#include <linux/interrupt.h>
#include <linux/module.h>
#include <linux/pm.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/workqueue.h>

#include "quellon-buttons-logic.h"

#define QUELLON_BUTTONS_NAME "quellon-buttons"
#define QUELLON_BUTTONS_IRQ_GPIO 27
#define QUELLON_BUTTONS_REPOLL_MS 50

struct quellon_buttons_data {
	struct input_dev *input;
	struct spi_device *spi;
	struct delayed_work work;
	int irq;

	/* What the probe obtained, and so what the removal gives back. */
	bool irq_requested;
	bool irq_gpio_requested;

	struct gpio_desc *irq_gpio;
	/* Chip select, pulsed by hand to latch the buttons; owned by the SPI core. */
	struct gpio_desc *cs_gpio;

	/* Set by the reader when it queued its own re-poll, cleared by the interrupt. */
	bool timer_scheduled;

	/* Touched only by the reader, which the workqueue never runs twice at once. */
	uint32_t last_buttons;
	int button_errors;
	int work_count;
};

static void quellon_buttons_report(struct quellon_buttons_data *data,
				   uint32_t buttons)
{
	struct quellon_buttons_change changes[QUELLON_BUTTONS_COUNT];
	unsigned int i, count;

	count = quellon_buttons_changes(data->last_buttons, buttons, changes);
	for (i = 0; i < count; i++) {
		/* Bits without a button send code 0, which the input layer drops. */
		input_event(data->input, EV_KEY, changes[i].keycode,
			    changes[i].pressed);
		input_event(data->input, EV_SYN, SYN_REPORT, 0);
		if (changes[i].pressed)
			printk(KERN_DEFAULT "Button %u pressed!\n", changes[i].bit);
		else
			printk(KERN_DEFAULT "Button %u released!\n", changes[i].bit);
	}
	data->last_buttons = buttons;
}

static void quellon_buttons_worker(struct work_struct *work)
{
	struct quellon_buttons_data *data =
		container_of(to_delayed_work(work), struct quellon_buttons_data, work);
	struct spi_transfer *xfer;
	struct spi_message msg;
	uint32_t buttons;
	u8 *rx;
	int err;

	/* Heap, not stack: the controller may move the frame by DMA. */
	xfer = kzalloc(sizeof(*xfer), GFP_KERNEL);
	rx = kzalloc(4, GFP_KERNEL);
	if (!xfer || !rx)
		goto out;

	xfer->rx_buf = rx;
	xfer->len = QUELLON_BUTTONS_FRAME_BYTES;
	spi_message_init(&msg);
	spi_message_add_tail(xfer, &msg);

	/* The low-high pulse latches the buttons into the board's shift register. */
	gpiod_set_raw_value_cansleep(data->cs_gpio, 0);
	msleep(1);
	gpiod_set_raw_value_cansleep(data->cs_gpio, 1);
	gpiod_set_raw_value_cansleep(data->cs_gpio, 0);
	err = spi_sync(data->spi, &msg);
	gpiod_set_raw_value_cansleep(data->cs_gpio, 1);

	if (err) {
		/* An unread frame is no news: reading it as all buttons up would release held keys. */
		dev_warn_ratelimited(&data->spi->dev,
				     "Unable to read the buttons: %d\n", err);
	} else {
		buttons = quellon_buttons_frame_value(rx);
		printk(KERN_DEFAULT
		       "Hello from worker 1 %d err %d rx 0x%x 0x%x 0x%x buttons 0x%x last_buttons 0x%x\n",
		       data->work_count, data->button_errors, rx[0], rx[1], rx[2],
		       buttons, data->last_buttons);
		data->work_count++;

		if (quellon_buttons_missed(data->last_buttons, buttons,
					   READ_ONCE(data->timer_scheduled))) {
			data->button_errors++;
			printk(KERN_DEFAULT "Missed a button! 0x%x 0x%x\n",
			       buttons, buttons);
		} else if (buttons != data->last_buttons) {
			quellon_buttons_report(data, buttons);
		}
	}

	if (gpiod_get_raw_value_cansleep(data->irq_gpio) == 1) {
		/* Flag first: an interrupt arriving after the queueing must be able to clear it. */
		WRITE_ONCE(data->timer_scheduled, true);
		queue_delayed_work(system_wq, &data->work,
				   msecs_to_jiffies(QUELLON_BUTTONS_REPOLL_MS));
	}
out:
	kfree(xfer);
	kfree(rx);
}

static irqreturn_t quellon_buttons_isr(int irq, void *dev_id)
{
	struct quellon_buttons_data *data = dev_id;

	WRITE_ONCE(data->timer_scheduled, false);
	/* A re-poll already waiting serves for this interrupt. */
	queue_delayed_work(system_wq, &data->work, 0);
	return IRQ_HANDLED;
}

static int quellon_buttons_open(struct input_dev *input)
{
	printk(KERN_DEFAULT "Quellon buttons opened\n");
	return 0;
}

static void quellon_buttons_close(struct input_dev *input)
{
	printk(KERN_DEFAULT "Quellon buttons closed\n");
}

static void quellon_buttons_request_irq(struct quellon_buttons_data *data)
{
	int err;

	data->irq_gpio = gpio_to_desc(QUELLON_BUTTONS_IRQ_GPIO);
	/* Without a GPIO chip behind line 27 there is no interrupt, not interrupt 0. */
	data->irq = data->irq_gpio ? gpiod_to_irq(data->irq_gpio) : -ENODEV;
	if (data->irq <= 0) {
		err = data->irq ? data->irq : -ENXIO;
		printk(KERN_DEFAULT "Unable to get irq %d, %d\n", data->irq, err);
		return;
	}

	/* Any non-negative result is success: 1 means a threaded (nested) interrupt. */
	err = request_any_context_irq(data->irq, quellon_buttons_isr,
				      IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING,
				      QUELLON_BUTTONS_NAME, data);
	if (err < 0) {
		printk(KERN_DEFAULT "Unable to get irq %d, %d\n", data->irq, err);
		return;
	}
	data->irq_requested = true;
}

static int quellon_buttons_spi_probe(struct spi_device *spi)
{
	struct quellon_buttons_data *data;
	struct input_dev *input;
	unsigned int bit;
	int err;

	printk(KERN_DEFAULT "In quellon probe\n");

	spi->bits_per_word = 8;
	err = spi_setup(spi);
	if (err)
		return err;

	data = kzalloc(sizeof(*data), GFP_KERNEL);
	input = input_allocate_device();
	if (!data || !input) {
		input_free_device(input);
		kfree(data);
		return -ENOMEM;
	}

	data->input = input;
	data->spi = spi;
	spi_set_drvdata(spi, data);
	input_set_drvdata(input, data);

	input->name = QUELLON_BUTTONS_NAME;
	input->phys = QUELLON_BUTTONS_NAME "/input0";
	input->id.bustype = BUS_HOST;
	input->id.vendor = 0x0001;
	input->id.product = 0x0001;
	input->id.version = 0x0100;
	input->dev.parent = &spi->dev;
	input->open = quellon_buttons_open;
	input->close = quellon_buttons_close;
	for (bit = 0; bit < QUELLON_BUTTONS_COUNT; bit++)
		if (BUTTON_KEYCODES[bit])
			input_set_capability(input, EV_KEY, BUTTON_KEYCODES[bit]);
	/* The input layer repeats held keys with its own delay and period. */
	__set_bit(EV_REP, input->evbit);

	err = input_register_device(input);
	if (err) {
		printk(KERN_DEFAULT "Unable to register input device: %d\n", err);
		spi_set_drvdata(spi, NULL);
		input_free_device(input);
		kfree(data);
		return err;
	}

	if (gpio_request_one(QUELLON_BUTTONS_IRQ_GPIO, GPIOF_IN,
			     QUELLON_BUTTONS_NAME))
		printk(KERN_DEFAULT "Unable to request interrupt gpio\n");
	else
		data->irq_gpio_requested = true;

	/*
	 * The SPI core requests the board's chip-select line for the controller
	 * and drives it around each transfer; the driver only adds the latch pulse.
	 */
	data->cs_gpio = spi_get_csgpiod(spi, 0);
	if (data->cs_gpio)
		gpiod_set_raw_value_cansleep(data->cs_gpio, 1);
	else
		printk(KERN_DEFAULT "Unable to request chip select gpio\n");

	INIT_DELAYED_WORK(&data->work, quellon_buttons_worker);
	quellon_buttons_request_irq(data);

	printk(KERN_DEFAULT "Hello from quellon buttons!\n");
	return 0;
}

static void quellon_buttons_spi_remove(struct spi_device *spi)
{
	struct quellon_buttons_data *data;

	printk(KERN_DEFAULT "hello quellon remove\n");
	data = spi_get_drvdata(spi);
	printk(KERN_DEFAULT "got driver data...\n");

	if (data->irq_requested)
		free_irq(data->irq, data);
	printk(KERN_DEFAULT "irq freed...\n");

	/* No interrupt can queue it now; this also stops the reader's own re-poll. */
	cancel_delayed_work_sync(&data->work);
	printk(KERN_DEFAULT "work flushed...\n");

	input_unregister_device(data->input);
	printk(KERN_DEFAULT "input unregistered...\n");

	spi_set_drvdata(spi, NULL);
	printk(KERN_DEFAULT "spi data unset...\n");

	if (data->irq_gpio_requested)
		gpio_free(QUELLON_BUTTONS_IRQ_GPIO);
	printk(KERN_DEFAULT "gpio freed...\n");

	kfree(data);
}

static int __maybe_unused quellon_buttons_suspend(struct device *dev)
{
	printk(KERN_DEFAULT "hello quellon suspend\n");
	return 0;
}

static int __maybe_unused quellon_buttons_resume(struct device *dev)
{
	printk(KERN_DEFAULT "hello quellon resume\n");
	return 0;
}

const struct dev_pm_ops quellon_buttons_pm_ops = {
	SET_SYSTEM_SLEEP_PM_OPS(quellon_buttons_suspend, quellon_buttons_resume)
};
EXPORT_SYMBOL(quellon_buttons_pm_ops);

/* Bound by name from the board description: no id or device-tree table. */
static struct spi_driver quellon_buttons_spi_driver = {
	.driver = {
		.name = QUELLON_BUTTONS_NAME,
		.pm = &quellon_buttons_pm_ops,
	},
	.probe = quellon_buttons_spi_probe,
	.remove = quellon_buttons_spi_remove,
};
module_spi_driver(quellon_buttons_spi_driver);

MODULE_ALIAS("quellon-buttons");
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("SPI button driver for Quellon");
